// SPDX-License-Identifier: GPL-2.0-or-later
// The tight frame: the same show as the effects, written for speed alone. Stars as parallel
// arrays with an out-of-sight erase slot, the writer's glyph rows and wipe bands as block
// copies and fills, and the scroller as one flat list of (screen offset, buffer offset,
// colour) built once, so that a scroller pixel is a load, a mask and a store.
#include "frame_tight.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "data/big_font.h"
#include "data/palette_table.h"
#include "data/scroller_tables.h"
#include "data/small_font.h"
#include "data/star_tables.h"

namespace tight {

namespace {

constexpr std::uint16_t off_screen = 0xFFFF;  // never drawn: erasing it writes the 0 it holds

// Each array is indexed by star. `x` and `y` wrap at 16 bits, and `last` remembers where each star
// was stored so that the next frame can erase it.
struct Stars {
    std::array<std::uint16_t, data::star_count> x{}, y{}, last{};
    std::array<std::int16_t, data::star_count> z{};
    unsigned motion_index = 1990;
    unsigned motion_divider = 3;
};

// The writer is always in one of three phases: reading the script, fading (`fade_level` not 0) or
// wiping. `writer_delay` counts frames to the next script code and stands still during the other
// two.
struct Writer {
    unsigned cursor_x = 8, line_offset = 0, script_pos = 0, writer_delay = 4;
    int fade_level = 0;
    bool wipe_active = false;
    unsigned wipe_offset = 0;
};

// Rows of 320 bytes, of which the bands read the first eight.
struct Scroll {
    std::array<std::uint8_t, 3200> buffer{};
    unsigned font_column = 0, text_pos = 0;
};

struct ScrollPixel {
    std::uint16_t screen;
    std::uint16_t buffer;
    std::uint8_t colour;
};

Frame fr;
Stars st;
Writer wr;
Scroll sc;
std::vector<ScrollPixel> scroll_pixels;

// Every pixel the three bands write, in the order they write it.
std::vector<ScrollPixel> make_scroll_pixels() {
    std::vector<ScrollPixel> out;
    const auto band = [&out](int first, int last, bool middle) {
        for (int x = first; x <= last; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            const int p = data::column_phase[ux];
            const int top = (middle ? data::middle_row_offset : data::outer_row_offset)[ux] + x;
            for (int r = 0; r < 8; ++r) {
                const int s = middle ? p + 8 - r : p + 2 + r;
                // Only phases 8 to 30 are visible. In an outer column with p = 4, rows 0 and 1
                // give 6 and 7 and are dropped, and row 2 gives 8 and is kept.
                if (s < 8 || s > 30) continue;
                const auto us = static_cast<std::size_t>(s);
                out.push_back({static_cast<std::uint16_t>(top + 320 * r + data::bulge_shift[us]),
                               static_cast<std::uint16_t>((middle ? 7 - r : r) * 320 + x),
                               (middle ? data::middle_shade : data::outer_shade)[us]});
            }
        }
    };
    // Columns 90 to 99 belong to no band. The middle band reads the buffer rows bottom up, so its
    // text is mirrored top to bottom.
    band(0, 89, false);
    band(100, 219, true);
    band(220, 316, false);
    return out;
}

// Sign-extends the low ten bits: 0x1FF gives 511, 0x200 gives -512 and 0x3FF gives -1.
int low10_signed(unsigned v) { return static_cast<int>(v & 0x3FF) - static_cast<int>(v & 0x200) * 2; }

void write_text_colours() {
    const auto* table = data::palette_table.data() + data::text_colours.table_at();
    for (std::size_t i = 0; i < fr.text_rgb.size(); ++i)
        fr.text_rgb[i] = static_cast<std::uint8_t>(std::max(0, table[i] - wr.fade_level) & 0x3F);
}

void writer_step() {
    std::uint8_t* screen = fr.screen.data();
    if (wr.wipe_active) {
        std::memset(screen + wr.wipe_offset, 0, 640);
        wr.wipe_offset += 640;
        // The band at 48000 is still cleared, which makes 76 bands or 152 rows. The full colours
        // return only now, when no faded text is left in them to flash up.
        if (wr.wipe_offset > 48000) {
            wr.wipe_active = false;
            write_text_colours();
            wr.wipe_offset = 0;
        }
        return;
    }
    if (wr.fade_level != 0) {
        write_text_colours();
        // Levels 1 to 62 are each shown for one frame, then the wipe takes over from the next
        // call.
        if (++wr.fade_level == 63) {
            wr.fade_level = 0;
            wr.wipe_active = true;
            wr.writer_delay = 50;
        }
        return;
    }
    if (--wr.writer_delay != 0) return;
    wr.writer_delay = 4;
    const std::uint8_t b = data::writer_script[wr.script_pos];
    if (b == data::code_new_line) {
        wr.cursor_x = 8;
        wr.line_offset += 19 * 320;
        ++wr.script_pos;
    } else if (b == data::code_page_end || b == data::code_script_end) {
        // A page end continues with the code after it, a script end starts again from the first.
        wr.script_pos = b == data::code_page_end ? wr.script_pos + 1 : 0;
        wr.cursor_x = 8;
        wr.line_offset = 0;
        wr.fade_level = 1;
    } else if (b == data::code_pause) {
        ++wr.script_pos;
        wr.writer_delay = 50;
    } else {
        const std::uint8_t* glyph = data::big_font.data() + std::size_t{b} * data::big_glyph_bytes;
        std::uint8_t* dest = screen + wr.line_offset + wr.cursor_x;
        for (int row = 0; row < data::big_glyph_size; ++row)
            std::memcpy(dest + row * 320, glyph + row * data::big_glyph_size, data::big_glyph_size);
        ++wr.script_pos;
        wr.cursor_x += 18;
    }
}

void stars_step(bool behind_text) {
    std::uint8_t* screen = fr.screen.data();
    const unsigned i_m = st.motion_index;
    const auto dx = static_cast<std::uint16_t>(data::motion_dx(i_m));
    const auto dy = static_cast<std::uint16_t>(data::motion_dy(i_m));
    const auto dz = static_cast<std::uint16_t>(data::motion_dz(i_m));
    for (int i = data::star_count - 1; i >= 0; --i) {
        const auto u = static_cast<std::size_t>(i);
        const auto x = static_cast<std::uint16_t>(st.x[u] + dx);
        const auto y = static_cast<std::uint16_t>(st.y[u] + dy);
        auto z = static_cast<std::int16_t>(static_cast<std::uint16_t>(st.z[u] + dz));
        // Keeps z within 0 to 511, so the depth below runs from 80 to 591 and the division never
        // meets zero.
        z = z < 0 ? std::int16_t{511} : z > 511 ? std::int16_t{0} : z;
        st.x[u] = x;
        st.y[u] = y;
        st.z[u] = z;
        const int depth = z + 80;
        // With x = 100 and z = 48 the depth is 128, and 6400 / 128 + 160 puts the star in column
        // 210.
        const int column = low10_signed(x) * 64 / depth + 160;
        const int row = low10_signed(y) * 64 / depth + 100;
        // The unsigned casts turn negative values into huge ones, so one comparison checks both
        // edges.
        bool shown = static_cast<unsigned>(column) < 320 && static_cast<unsigned>(row) < 200;
        unsigned offset = shown ? static_cast<unsigned>(row * 320 + column) : off_screen;
        // Any pixel that isn't 0 hides the star, including a star drawn earlier in this loop, so
        // the loop's downward order decides which of two stars keeps a shared pixel.
        shown = shown && !(behind_text && screen[offset] != 0);
        offset = shown ? offset : off_screen;
        screen[offset] = shown ? static_cast<std::uint8_t>(data::grey_ramp.last - z / 32) : 0;
        st.last[u] = static_cast<std::uint16_t>(offset);
    }
    if (--st.motion_divider == 0) {
        st.motion_divider = 3;
        // The index runs from 1990 down to 1 and is never used as 0.
        if (--st.motion_index == 0) st.motion_index = 1990;
    }
}

void scroller_step() {
    const std::uint8_t* font = data::small_font.data() +
                               std::size_t{data::scroller_text[sc.text_pos]} * data::small_glyph_bytes + sc.font_column;
    // Column 318 lies just right of the last column drawn, 316. The shift below carries bytes
    // across row ends, but they arrive here and are overwritten before they can move into view.
    for (std::size_t y = 0; y < 8; ++y) sc.buffer[y * 320 + 318] = font[y * 8];
    if (++sc.font_column == 8) {
        sc.font_column = 0;
        if (data::scroller_text[++sc.text_pos] == 50) sc.text_pos = 0;
    }
    std::memmove(sc.buffer.data(), sc.buffer.data() + 1, sc.buffer.size() - 1);
    std::uint8_t* screen = fr.screen.data();
    const std::uint8_t* buffer = sc.buffer.data();
    // The mask is all ones for a set buffer byte and 0 otherwise. Unset pixels therefore store 0,
    // which removes the previous frame's text without a separate erase.
    for (const ScrollPixel& px : scroll_pixels)
        screen[px.screen] = static_cast<std::uint8_t>(px.colour & -static_cast<int>(buffer[px.buffer] != 0));
}

}  // namespace

// Call this before the first pass, as it loads the stars' starting positions. The pixel list
// depends only on constant tables and is kept between runs.
void reset() {
    fr = Frame{};
    st = Stars{};
    for (std::size_t i = 0; i < st.x.size(); ++i) {
        st.x[i] = static_cast<std::uint16_t>(data::star_start_x[i]);
        st.y[i] = static_cast<std::uint16_t>(data::star_start_y[i]);
        st.z[i] = data::star_start_z[i];
    }
    wr = Writer{};
    sc = Scroll{};
    if (scroll_pixels.empty()) scroll_pixels = make_scroll_pixels();
}

void frame_pass(bool scroller) {
    std::uint8_t* screen = fr.screen.data();
    // Erasing comes before the writer, or it would punch holes in a glyph just copied. After a
    // reset every entry is 0, which merely clears a blank pixel.
    for (const std::uint16_t offset : st.last) screen[offset] = 0;
    writer_step();
    // Once the fade passes level 32 the stars are drawn over the dimmed text, and erasing them
    // later removes those text pixels too.
    stars_step(wr.fade_level <= 32);
    if (scroller) scroller_step();
}

const Frame& frame() { return fr; }

std::size_t scroll_pixel_count() {
    if (scroll_pixels.empty()) scroll_pixels = make_scroll_pixels();
    return scroll_pixels.size();
}

}  // namespace tight
