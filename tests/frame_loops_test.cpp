// SPDX-License-Identifier: GPL-2.0-or-later
// The frame's inner loops against the rules they draw by: the scroller's bands for any text in
// its buffer, the stars' erase when a star leaves the screen or goes behind the text, and
// block writes into the frame buffer at the end of the segment.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "data/scroller_tables.h"
#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "fresh_effects.h"

using effects::scroller;
using effects::starfield;
using testing_support::fresh_effects;
using testing_support::place_star_for_next_move;

namespace {

constexpr std::uint8_t untouched = 0xEE;
using Screen = std::array<std::uint8_t, 65536>;

// The bands as the scroller is defined, a column at a time: text row r of column x (row 7 - r
// in band 2) goes to row_offset(x) + 320 r + bulge(s) in shade s, for s = p(x) + 2 + r (band 2:
// p(x) + 8 - r) within 8..30.
void draw_bands_by_the_rule(Screen& screen) {
    struct Band {
        int first, last;
        bool middle;
    };
    for (const Band b : {Band{0, 89, false}, Band{100, 219, true}, Band{220, 316, false}}) {
        for (int x = b.first; x <= b.last; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            const int p = data::column_phase[ux];
            const int top = (b.middle ? data::middle_row_offset : data::outer_row_offset)[ux] + x;
            for (int r = 0; r < 8; ++r) {
                const int s = b.middle ? p + 8 - r : p + 2 + r;
                if (s < 8 || s > 30) continue;
                const auto us = static_cast<std::size_t>(s);
                const int text_row = b.middle ? 7 - r : r;
                const bool set = scroller.buffer[static_cast<std::size_t>(text_row * 320 + x)] != 0;
                const std::uint8_t shade = (b.middle ? data::middle_shade : data::outer_shade)[us];
                screen[static_cast<std::size_t>(top + 320 * r + data::bulge_shift[us])] = set ? shade : 0;
            }
        }
    }
}

// x = -500 at depth 0 projects to column -240: off screen.
void park_star(std::size_t n) { place_star_for_next_move(n, -500, 0, 0); }

}  // namespace

TEST(FrameLoops, ScrollerBandsFollowTheColumnRuleForAnyText) {
    struct Case {
        std::string name;
        std::uint8_t (*text)(int row, int column);  // buffer byte at text row, column
    };
    const Case cases[] = {
        {"all set", [](int, int) -> std::uint8_t { return 16; }},
        {"all clear", [](int, int) -> std::uint8_t { return 0; }},
        {"checkerboard", [](int r, int c) -> std::uint8_t { return (r + c) % 2 != 0 ? 16 : 0; }},
        {"text row 0 only", [](int r, int) -> std::uint8_t { return r == 0 ? 16 : 0; }},
        {"text row 7 only", [](int r, int) -> std::uint8_t { return r == 7 ? 16 : 0; }},
        // The bands' last columns, where a band ends inside a group of four sharing a phase.
        {"edge columns", [](int, int c) -> std::uint8_t { return (c >= 86 && c <= 103) || c >= 214 ? 16 : 0; }},
        // Any non-zero byte counts as set, whatever its value.
        {"scattered values",
         [](int r, int c) -> std::uint8_t {
             const unsigned h = (static_cast<unsigned>(r) * 2654435761u) ^ (static_cast<unsigned>(c) * 40503u);
             return static_cast<std::uint8_t>((h >> 7) % 3 == 0 ? 0 : h >> 11);
         }},
    };
    for (const Case& c : cases) {
        fresh_effects();
        machine::pc.vga.fill(untouched);
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 320; ++x) scroller.buffer[static_cast<std::size_t>(r * 320 + x)] = c.text(r, x);
        Screen expected;
        expected.fill(untouched);
        draw_bands_by_the_rule(expected);
        effects::draw_scroller();
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(machine::pc.vga[i], expected[i]) << c.name << ": row " << i / 320 << ", column " << i % 320;
    }
}

TEST(FrameLoops, StarsAreErasedWhereverTheyGoAndNeverOverTheText) {
    const std::uint16_t centre = 100 * 320 + 160;
    const std::uint16_t right = 100 * 320 + 240;  // x = 100 at depth 0 (see the projection)
    const std::uint16_t text_pixel = 10 * 320 + 20;
    struct Case {
        std::string name;
        bool second_at_right;  // the second move takes the star to `right`, else off screen
        bool text_at_right;    // a text pixel (colour 9) sits at `right` before the second move
        std::uint8_t fade_level;
        std::uint16_t last_offset;  // after the second move
        std::uint8_t right_after;   // the pixel at `right` after the next erase
    };
    const Case cases[] = {
        {"leaves the screen", false, false, 0, effects::no_pixel, 0},
        {"moves on", true, false, 0, right, 0},
        {"goes behind the text", true, true, 0, effects::no_pixel, 9},
        {"over the text late in a fade", true, true, 33, right, 0},
    };
    for (const Case& c : cases) {
        fresh_effects();
        for (std::size_t n = 0; n < starfield.stars.size(); ++n) park_star(n);
        machine::fb_write(text_pixel, 9);  // text elsewhere is never touched
        effects::text_writer.fade_level = c.fade_level;
        place_star_for_next_move(0, 0, 0, 0);
        effects::erase_stars();
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        ASSERT_EQ(machine::fb_read(centre), 31) << c.name;

        if (c.second_at_right) place_star_for_next_move(0, 100, 0, 0);
        else park_star(0);
        for (std::size_t n = 1; n < starfield.stars.size(); ++n) park_star(n);
        if (c.text_at_right) machine::fb_write(right, 9);
        effects::erase_stars();
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        EXPECT_EQ(starfield.stars[0].last_offset, c.last_offset) << c.name;
        EXPECT_EQ(machine::fb_read(centre), 0) << c.name;

        effects::erase_stars();
        EXPECT_EQ(machine::fb_read(right), c.right_after) << c.name;
        // Nothing but the text is left on the screen, and the slot a star not drawn points at
        // still reads black.
        for (std::size_t i = 0; i < machine::pc.vga.size(); ++i) {
            const std::uint8_t want = i == text_pixel ? 9 : i == right ? c.right_after : 0;
            ASSERT_EQ(machine::pc.vga[i], want) << c.name << ": offset " << i;
        }
    }
}

TEST(FrameLoops, SpanWritesWrapAtTheSegmentEndAsByteWritesDo) {
    struct Case {
        std::uint16_t offset;
        std::uint16_t count;
    };
    const Case cases[] = {{100, 18}, {0, 0}, {65518, 18}, {65530, 18}, {65535, 1}, {65535, 18}};
    std::array<std::uint8_t, 18> colours{};
    for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<std::uint8_t>(i + 1);
    for (const Case& c : cases) {
        fresh_effects();
        machine::pc.vga.fill(untouched);
        for (std::uint16_t i = 0; i < c.count; ++i)
            machine::fb_write(static_cast<std::uint16_t>(c.offset + i), colours[i]);
        const Screen by_bytes = machine::pc.vga;
        machine::pc.vga.fill(untouched);
        machine::fb_write_span(c.offset, colours.data(), c.count);
        for (std::size_t i = 0; i < by_bytes.size(); ++i)
            ASSERT_EQ(machine::pc.vga[i], by_bytes[i]) << c.offset << "+" << c.count << ": offset " << i;
    }
}
