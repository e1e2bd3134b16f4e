// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen as the VGA's character generator draws it, and as a terminal prints it.
#include "host/screen/text_render.h"

#include "data/cp437.h"
#include "data/cp437_font.h"
#include "data/utf8.h"

#include <algorithm>
#include <cstddef>

namespace host {

namespace {

// The VGA numbers its colours blue-green-red from bit 0; ANSI counts red-green-blue.
constexpr std::array<int, 8> ansi_from_vga = {0, 4, 2, 6, 1, 5, 3, 7};

// The leading 0 resets the terminal first, so each sequence stands alone and brightness or
// blinking from the run before can't leak in. Attribute 0x1E gives foreground 6 with the bright
// bit, 90 + 3 = 93, and background 1, 40 + 4 = 44: ESC[0;93;44m.
void append_sgr(std::string& s, std::uint8_t attr) {
    const int fg = attr & 0x07;
    const int bright = attr & 0x08;
    const int bg = (attr >> 4) & 0x07;
    s += "\x1b[0;";
    s += std::to_string((bright ? 90 : 30) + ansi_from_vga[static_cast<std::size_t>(fg)]);
    s += ';';
    s += std::to_string(40 + ansi_from_vga[static_cast<std::size_t>(bg)]);
    if (attr & 0x80) s += ";5";
    s += 'm';
}

}  // namespace

// Every pixel of `out` is written, so the caller need not clear it; the cursor comes last because
// it overdraws its cell.
void render_text_screen(const std::uint8_t* cells, TextCursor cursor, bool blink_on, std::uint8_t* out) {
    for (int row = 0; row < text_rows; ++row) {
        for (int col = 0; col < text_cols; ++col) {
            const std::size_t cell = static_cast<std::size_t>(row * text_cols + col) * 2;
            const std::uint8_t ch = cells[cell];
            const std::uint8_t attr = cells[cell + 1];
            const auto fg = static_cast<std::uint8_t>(attr & 0x0F);
            // Bit 7 is masked off because it means blink here, which leaves backgrounds only
            // colours 0..7.
            const auto bg = static_cast<std::uint8_t>((attr >> 4) & 0x07);
            const bool hidden = (attr & 0x80) && !blink_on;
            const bool line_graphics = ch >= 0xC0 && ch <= 0xDF;
            const std::uint8_t* glyph = &data::cp437_font[static_cast<std::size_t>(ch) * 16];
            for (int y = 0; y < text_cell_h; ++y) {
                // With no bits set, all nine columns fall through to the background colour.
                const unsigned bits = hidden ? 0u : glyph[y];
                std::uint8_t* dst =
                    out + static_cast<std::ptrdiff_t>((row * text_cell_h + y) * text_image_w + col * text_cell_w);
                for (int x = 0; x < 8; ++x) dst[x] = (bits & (0x80u >> x)) ? fg : bg;
                // Bit 0 is the eighth column's pixel; carrying it on lets horizontal lines join
                // across cells.
                dst[8] = (line_graphics && (bits & 1u)) ? fg : bg;
            }
        }
    }

    // Tested before the cell is looked up, since an off-screen position would index outside both
    // buffers.
    if (!cursor.visible || cursor.row < 0 || cursor.row >= text_rows || cursor.col < 0 || cursor.col >= text_cols)
        return;
    const std::size_t cell = static_cast<std::size_t>(cursor.row * text_cols + cursor.col) * 2;
    // The blink bit is not consulted, so the cursor shows even while its character is hidden.
    const auto fg = static_cast<std::uint8_t>(cells[cell + 1] & 0x0F);
    for (int y = 14; y < 16; ++y) {
        std::uint8_t* dst =
            out + static_cast<std::ptrdiff_t>((cursor.row * text_cell_h + y) * text_image_w + cursor.col * text_cell_w);
        std::fill(dst, dst + text_cell_w, fg);
    }
}

std::string text_screen_to_ansi(const std::uint8_t* cells, int rows_used) {
    const int rows = std::clamp(rows_used, 0, text_rows);
    std::string s;
    // Only an estimate, three bytes a character plus room for escapes; the string still grows if a
    // row changes colour often.
    s.reserve(static_cast<std::size_t>(rows) * (text_cols * 3 + 64));
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < text_cols; ++col) {
            const std::size_t cell = static_cast<std::size_t>(row * text_cols + col) * 2;
            const std::uint8_t ch = cells[cell];
            const std::uint8_t attr = cells[cell + 1];
            // `cells[cell - 1]` is the attribute of the cell to the left. Column 0 is tested
            // first: the row before ended in a reset, and at row 0 that read would fall before the
            // buffer.
            if (col == 0 || attr != cells[cell - 1]) append_sgr(s, attr);
            char bytes[4];
            s.append(bytes, static_cast<std::size_t>(data::utf8_encode(ch == 0 ? U' ' : cp437::to_unicode[ch], bytes)));
        }
        s += "\x1b[0m\n";
    }
    return s;
}

}  // namespace host
