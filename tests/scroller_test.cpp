// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller's geometry, fixed by its tables, and its feed and shift.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "effects/scroller.h"
#include "fresh_effects.h"

using effects::scroller;
using testing_support::fresh_effects;

namespace {

constexpr std::uint8_t untouched = 0xEE;

std::uint8_t pixel(int row, int col) { return machine::fb_read(static_cast<std::uint16_t>(row * 320 + col)); }

using Pixel = std::tuple<int, int, int>;  // row, column, colour

// Draws with only buffer column `x` set in all eight text rows; returns the coloured pixels.
std::vector<Pixel> draw_single_column(int x) {
    fresh_effects();
    machine::pc.vga.fill(untouched);
    for (int y = 0; y < 8; ++y) scroller.buffer[static_cast<std::size_t>(y * 320 + x)] = 16;
    effects::draw_scroller();
    std::vector<Pixel> lit;
    for (int row = 0; row < 200; ++row)
        for (int col = 0; col < 320; ++col)
            if (pixel(row, col) != 0 && pixel(row, col) != untouched) lit.emplace_back(row, col, pixel(row, col));
    return lit;
}

}  // namespace

TEST(Scroller, EveryFrameWritesTheSame2057Positions) {
    for (const std::uint8_t fill : {std::uint8_t{16}, std::uint8_t{0}}) {
        fresh_effects();
        machine::pc.vga.fill(untouched);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 320; ++x) scroller.buffer[static_cast<std::size_t>(y * 320 + x)] = fill;
        effects::draw_scroller();
        int band1 = 0, band2 = 0, band3 = 0;
        for (int row = 0; row < 200; ++row) {
            for (int col = 0; col < 320; ++col) {
                const std::uint8_t p = pixel(row, col);
                if (p == untouched) continue;
                ASSERT_TRUE(row >= 156 && row <= 180) << row;
                ASSERT_FALSE(col >= 92 && col <= 99) << col;
                if (fill == 0) {
                    ASSERT_EQ(p, 0);
                } else {
                    // Colours are fixed per row: red in bands 1 and 3, blue in band 2.
                    const bool blue = p >= 1 && p <= 15;
                    ASSERT_TRUE(blue || (p >= 32 && p <= 46) || p == 0) << int{p};
                }
                // Band 2 alone reaches row 180, bands 1 and 3 alone row 156.
                const bool in_band2 = fill != 0 ? ((p >= 1 && p <= 15) || row == 180)
                                                : (col >= 100 && col <= 221 && !(col >= 220 && row <= 157));
                if (col <= 91) ++band1;
                else if (in_band2) ++band2;
                else ++band3;
            }
        }
        EXPECT_EQ(band1, 644) << int{fill};
        EXPECT_EQ(band2, 736) << int{fill};
        EXPECT_EQ(band3, 677) << int{fill};
    }
}

TEST(Scroller, GeometryAtTheBandEdges) {
    struct Case {
        int buffer_column;
        std::vector<Pixel> lit;
    };
    const Case cases[] = {
        {0, {{157, 0, 32}, {158, 1, 34}, {159, 1, 35}, {160, 2, 37}, {161, 2, 38}, {162, 2, 39}}},
        {100, {}},  // a single pixel at row 180, always black
        {219, {{158, 221, 3}}},
        {220, {{157, 220, 32}}},
        {316, {{174, 319, 38}, {175, 319, 37}, {176, 318, 35}, {177, 318, 34}, {178, 318, 32}}},
        {95, {}},  // between bands 1 and 2: never drawn
        {317, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(draw_single_column(c.buffer_column), c.lit) << c.buffer_column;
    // The black writes of the edge columns: shade index 8 is colour 0 in both tables.
    draw_single_column(100);
    EXPECT_EQ(pixel(180, 100), 0);
    draw_single_column(0);
    EXPECT_EQ(pixel(156, 0), 0);
    EXPECT_EQ(pixel(155, 0), untouched);
}

TEST(Scroller, FeedShiftAndWrapOfTheText) {
    fresh_effects();
    // Glyph g's column c is set in row c only when c == g: glyph 1 shows column 1, glyph 2
    // column 2; the text is "1 2" and then the end marker.
    std::vector<std::uint8_t> font(static_cast<std::size_t>(data::small_glyph_count) * data::small_glyph_bytes);
    for (std::size_t g = 1; g <= 2; ++g) font[g * 64 + g * 8 + g] = 16;
    const std::vector<std::uint8_t> text = {1, 2, effects::scroll_text_end};
    scroller.font = font.data();
    scroller.text = text.data();

    std::vector<int> fed;  // which row of the newest column is set, frame by frame
    for (int frame = 1; frame <= 20; ++frame) {
        effects::feed_scroll_column();
        effects::shift_scroll_buffer();
        int set_row = -1;
        for (int y = 0; y < 8; ++y)
            if (scroller.buffer[static_cast<std::size_t>(y * 320 + 317)] != 0) set_row = y;
        fed.push_back(set_row);
        if (frame == 1) {
            EXPECT_EQ(scroller.buffer[318], 0) << "the fed column moved on to 317";
        }
    }
    // Glyph 1 (8 frames, its column 1 set in row 1), glyph 2, then glyph 1 again at once.
    const std::vector<int> expect = {-1, 1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, 1, -1, -1};
    EXPECT_EQ(fed, expect);
    EXPECT_EQ(scroller.scroll_text_pos, 0);
    EXPECT_EQ(scroller.font_column, 4);

    // A column fed in frame t is drawn first in frame t + 1, from buffer column 316.
    fresh_effects();
    std::vector<std::uint8_t> solid(font.size(), 16);
    scroller.font = solid.data();
    scroller.text = text.data();
    effects::feed_scroll_column();
    effects::shift_scroll_buffer();
    machine::pc.vga.fill(untouched);
    effects::draw_scroller();
    for (int row = 174; row <= 178; ++row) EXPECT_EQ(pixel(row, 318), 0) << "nothing shown in frame 1";
    effects::feed_scroll_column();
    effects::shift_scroll_buffer();
    effects::draw_scroller();
    EXPECT_EQ(pixel(174, 319), 38);
    EXPECT_EQ(pixel(178, 318), 32);
}
