// SPDX-License-Identifier: GPL-2.0-or-later
// Drawing the emulated PC's 80 x 25 text screen the way a VGA shows it in mode 3: 9 x 16
// character cells (720 x 400 pixels), the 16-colour text palette, blinking characters and
// the underline cursor. Also prints the screen to a UTF-8 terminal with ANSI colours, for
// the end screen the host leaves behind when the program exits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace host {

inline constexpr int text_cols = 80, text_rows = 25, text_cell_w = 9, text_cell_h = 16;
inline constexpr int text_image_w = text_cols * text_cell_w;         // 720
inline constexpr int text_image_h = text_rows * text_cell_h;         // 400
inline constexpr int text_screen_bytes = text_cols * text_rows * 2;  // character, attribute

struct TextCursor {
    int row = 0;
    int col = 0;
    bool visible = false;  // the caller runs the cursor's blink; off-screen cells show none
};

// Draws `cells` (text_screen_bytes: character then attribute per cell, row-major) into
// `out` (text_image_w * text_image_h colour indices 0..15, row-major). Attribute bits 0..3
// are the foreground, 4..6 the background, 7 blink: while `blink_on` is false blinking
// characters show their background only. Columns 0..7 of a cell come from the font; the
// ninth repeats the eighth for the line-drawing characters 0xC0..0xDF, else it is
// background. A visible cursor underlines scanlines 14 and 15 of its cell, all nine pixels,
// in that cell's foreground colour.
void render_text_screen(const std::uint8_t* cells, TextCursor cursor, bool blink_on, std::uint8_t* out);

// The VGA's 16 text colours as 8-bit RGB, indexed by colour number.
inline constexpr std::array<std::array<std::uint8_t, 3>, 16> text_palette_rgb = {{
    {0x00, 0x00, 0x00},
    {0x00, 0x00, 0xAA},
    {0x00, 0xAA, 0x00},
    {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00},
    {0xAA, 0x00, 0xAA},
    {0xAA, 0x55, 0x00},
    {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55},
    {0x55, 0x55, 0xFF},
    {0x55, 0xFF, 0x55},
    {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55},
    {0xFF, 0x55, 0xFF},
    {0xFF, 0xFF, 0x55},
    {0xFF, 0xFF, 0xFF},
}};

// Rows 0..rows_used-1 of `cells` (clamped to 0..text_rows) as UTF-8 with ANSI 16-colour
// escapes: every row is all 80 cells, each run of one attribute opened by a full SGR
// (reset, foreground, background, blink), and the row closed by a reset and a newline.
// Characters go through code page 437; 0 prints as a space.
std::string text_screen_to_ansi(const std::uint8_t* cells, int rows_used);

}  // namespace host
