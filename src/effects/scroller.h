// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller: a line of 8 x 8 glyphs moving left one pixel a frame through three slanted,
// shaded bands in rows 156..180: red and upright on the left and right, blue and upside
// down in the middle. The text lives in an off-screen buffer of 10 rows of 320 bytes.
#pragma once

#include <array>
#include <cstdint>

#include "data/small_font.h"

namespace effects {

inline constexpr std::uint8_t scroll_text_end = 50;

struct Scroller {
    std::array<std::uint8_t, 3200> buffer{};  // row y, column x at 320 y + x; rows 0..7 hold text
    std::uint16_t font_column = 0;            // column of the current glyph fed next
    std::uint16_t scroll_text_pos = 0;        // index of the current glyph in the text

    const std::uint8_t* text = data::scroller_text.data();
    const std::uint8_t* font = data::small_font.data();
};

extern Scroller scroller;

// Copies one glyph column into buffer column 318 and moves on through the text.
void feed_scroll_column();
// Moves the whole buffer one byte toward its start.
void shift_scroll_buffer();
// Draws bands 1, 2 and 3 from the buffer into rows 156..180.
void draw_scroller();
// The scroller's frame: feed a column, shift the buffer, draw the bands.
void run_scroller();

}  // namespace effects
