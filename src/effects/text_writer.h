// SPDX-License-Identifier: GPL-2.0-or-later
// The text writer: types pages of 18 x 18 big-font glyphs onto rows 0..150, one script byte
// every 4 frames, and changes pages with a fade of the text colours (62 frames) and a wipe
// of rows 0..151 from the top, two rows a frame (76 frames).
#pragma once

#include <cstdint>

#include "data/big_font.h"

namespace effects {

struct TextWriter {
    std::uint16_t cursor_x = 8;      // pen column: left column of the next glyph
    std::uint16_t line_offset = 0;   // pen row as a frame-buffer offset (top row x 320)
    std::uint16_t glyph_index = 0;   // glyph being drawn
    std::uint16_t script_pos = 0;    // index of the next script byte
    std::uint16_t writer_delay = 4;  // frames left until the next script byte
    // 0, or 1..62 while a page fade runs: the level this frame's colour write subtracts.
    // The fade-out reuses it as its level.
    std::uint8_t fade_level = 0;
    // 1 while the wipe runs. The fade-out reuses it as a countdown.
    std::uint8_t wipe_active = 0;
    std::uint16_t wipe_offset = 0;  // offset of the next band the wipe clears

    // What the writer reads: the compiled-in script and font (tests may point elsewhere).
    const std::uint8_t* script = data::writer_script.data();
    const std::uint8_t* font = data::big_font.data();
};

extern TextWriter text_writer;

// What the rest of the frame needs from the writer, handed on by the frame loop:
// a page change (fade or wipe) is under way, so the text is dark or half wiped ...
inline bool page_change_under_way() { return text_writer.fade_level != 0 || text_writer.wipe_active != 0; }
// ... and the stars go behind the text (skip pixels already drawn) until a fade is past
// half way.
inline bool stars_go_behind_text() { return text_writer.fade_level <= 32; }

// One frame of the writer: a wipe band, a fade step or a script step.
void step_text_writer();
// Draws glyph `glyph_index` with its top-left pixel at `line_offset` + `cursor_x`.
void draw_big_glyph();
// Writes the text colours 56..80 from the palette table, darkened by `fade_level`.
void write_text_colours();

}  // namespace effects
