// SPDX-License-Identifier: GPL-2.0-or-later
// The text writer's frame step. The writer trusts its script and font: the build checks
// them, so there is no test or clipping here.
#include "effects/text_writer.h"

#include "data/palette_table.h"
#include "machine/pc.h"

namespace effects {

TextWriter text_writer;

namespace {

constexpr std::uint16_t line_step = 19 * 320;  // 18 glyph rows and one blank row
constexpr std::uint16_t band_bytes = 640;      // the wipe clears two rows a frame
constexpr std::uint16_t last_band = 48000;     // rows 150 and 151

void wipe_step() {
    TextWriter& w = text_writer;
    for (std::uint16_t i = 0; i < band_bytes; ++i) machine::fb_write(static_cast<std::uint16_t>(w.wipe_offset + i), 0);
    w.wipe_offset = static_cast<std::uint16_t>(w.wipe_offset + band_bytes);
    // Only an offset past 48,000 ends the wipe, so the band at 48,000 is cleared too.
    if (w.wipe_offset > last_band) {
        w.wipe_active = 0;
        write_text_colours();
        w.wipe_offset = 0;
    }
}

void fade_step() {
    TextWriter& w = text_writer;
    write_text_colours();
    if (++w.fade_level == 63) {  // level 63 is never written
        w.fade_level = 0;
        w.wipe_active = 1;
        w.writer_delay = 50;
    }
}

void script_step() {
    TextWriter& w = text_writer;
    if (--w.writer_delay != 0) return;
    w.writer_delay = 4;
    const std::uint8_t b = w.script[w.script_pos];
    switch (b) {
        case data::code_new_line:
            w.cursor_x = 8;
            w.line_offset = static_cast<std::uint16_t>(w.line_offset + line_step);
            ++w.script_pos;
            break;
        case data::code_page_end:
            ++w.script_pos;
            w.cursor_x = 8;
            w.line_offset = 0;
            w.fade_level = 1;
            break;
        case data::code_pause:
            ++w.script_pos;
            w.writer_delay = 50;
            break;
        case data::code_script_end:
            w.script_pos = 0;
            w.cursor_x = 8;
            w.line_offset = 0;
            w.fade_level = 1;
            break;
        default:
            w.glyph_index = b;
            draw_big_glyph();
            ++w.script_pos;
            w.cursor_x = static_cast<std::uint16_t>(w.cursor_x + 18);
            break;
    }
}

}  // namespace

void step_text_writer() {
    if (text_writer.wipe_active != 0) wipe_step();
    else if (text_writer.fade_level != 0) fade_step();
    else script_step();
}

void draw_big_glyph() {
    const TextWriter& w = text_writer;
    // DOS: 16-bit wrap-around; uint16_t keeps it defined.
    auto dest = static_cast<std::uint16_t>(w.line_offset + w.cursor_x);
    const std::uint8_t* src = w.font + static_cast<std::size_t>(data::big_glyph_bytes) * w.glyph_index;
    for (int row = 0; row < data::big_glyph_size; ++row) {
        machine::fb_write_span(dest, src, data::big_glyph_size);
        src += data::big_glyph_size;
        dest = static_cast<std::uint16_t>(dest + 320);
    }
}

void write_text_colours() {
    const data::ColourRange text = data::text_colours;
    machine::dac_write_index(static_cast<std::uint8_t>(text.first));
    const int level = text_writer.fade_level;
    for (std::size_t i = 0; i < text.table_bytes(); ++i) {
        const int v = data::palette_table[text.table_at() + i] - level;
        machine::dac_write_data(static_cast<std::uint8_t>(v < 0 ? 0 : v));
    }
}

}  // namespace effects
