// SPDX-License-Identifier: GPL-2.0-or-later
// The starfield's edge cases: the first frame, the depth wrap, the projection's truncation
// and 10-bit repeat, occupancy at the fade levels around 32, ties, and the path's cycle.
#include <gtest/gtest.h>

#include <set>

#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "fresh_effects.h"

using effects::starfield;
using testing_support::fresh_effects;
using testing_support::place_star_for_next_move;

namespace {

// The first motion index whose dz step is `dz`.
std::uint16_t index_with_dz(int dz) {
    // The search runs downwards, the way the path itself is walked, so of several indices with the
    // same step the highest is returned.
    for (unsigned i = 1990; i >= 1; --i)
        if (data::motion_dz(i) == dz) return static_cast<std::uint16_t>(i);
    // Path indices run from 1 to 1990, so 0 can mean that no index has this step; the caller
    // asserts on it before using the result.
    return 0;
}

// Moves every star off screen to the left.
void park_all_stars() {
    // x = -500 at depth 0 projects to column -240: off screen, nothing drawn.
    for (std::size_t n = 0; n < starfield.stars.size(); ++n) place_star_for_next_move(n, -500, 0, 0);
}

}  // namespace

TEST(Starfield, FirstFrameErasesOffsetZeroAndReadsIndex1990) {
    fresh_effects();
    // A non-zero pixel at offset 0 makes the erase visible: on a blank screen the check below
    // would pass even if nothing were written.
    machine::fb_write(0, 7);
    effects::erase_stars();
    EXPECT_EQ(machine::fb_read(0), 0);

    EXPECT_EQ(starfield.motion_index, 1990);
    EXPECT_EQ(data::motion_dx(1990), 5);
    EXPECT_EQ(data::motion_dy(1990), 1);
    EXPECT_EQ(data::motion_dz(1990), -8);
    effects::move_and_draw_stars(effects::stars_go_behind_text());
    EXPECT_EQ(static_cast<std::int16_t>(starfield.stars[0].x), -24 + 5);
    EXPECT_EQ(static_cast<std::int16_t>(starfield.stars[0].y), 4 + 1);
    EXPECT_EQ(starfield.stars[0].z, 251 - 8);
    // The step is added before the range is checked, so a start beyond 511 is not wrapped first:
    // 512 - 8 = 504.
    EXPECT_EQ(starfield.stars[33].z, 504);  // started at 512
    EXPECT_EQ(starfield.stars[45].z, 508);  // started at 516
    int at_zero = 0;
    std::set<int> depths;
    for (const auto& s : starfield.stars) {
        depths.insert(s.z);
        at_zero += s.z == 0 ? 1 : 0;
    }
    EXPECT_EQ(at_zero, 17);
    // The set counts equal depths once, so the 17 stars at depth 0 add a single entry.
    EXPECT_EQ(depths.size(), 58u);
}

TEST(Starfield, DepthWrapCarriesNoRemainder) {
    struct Case {
        int dz;
        int start_z;
        int expect_z;
    };
    // Depths stay within 0 to 511, and a wrap lands on the opposite end whatever the overshoot: 3
    // - 8 = -5 gives 511, not 507, and 508 + 10 = 518 gives 0, not 6. The last two cases reach 0
    // and 511 exactly and must stay there.
    const Case cases[] = {{-8, 3, 511}, {10, 508, 0}, {-8, 8, 0}, {10, 501, 511}};
    for (const Case& c : cases) {
        fresh_effects();
        starfield.motion_index = index_with_dz(c.dz);
        ASSERT_NE(starfield.motion_index, 0) << c.dz;
        starfield.stars[0].z = static_cast<std::int16_t>(c.start_z);
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        EXPECT_EQ(starfield.stars[0].z, c.expect_z) << "dz " << c.dz << " from " << c.start_z;
    }
}

TEST(Starfield, ProjectionTruncatesTowardZeroAndRepeatsEvery1024) {
    struct Case {
        int x, y, z;
        int column, row;  // -1: not drawn
    };
    // At depth 0 the scale is 0.8, taken from the centre (160, 100). For x = -1, -0.8 truncates to
    // 0 and stays in column 160, where rounding down would give 159; x = 199 gives 159.2, so
    // column 319, the last one. Coordinates repeat every 1024: 1124 acts as 100 (column 240) and
    // -1074 as -50 (row 60).
    const Case cases[] = {
        {-1, 0, 0, 160, 100},        {0, 0, 0, 160, 100},
        {1, 0, 0, 160, 100},         {-2, -2, 0, 159, 99},
        {512, 0, 40, 160 - 273, -1},  // 512 is -512: off to the left
        {1024, 1024, 0, 160, 100},   {1024 + 100, -1024 - 50, 0, 240, 60},
        {200, 0, 0, 320, -1},        {199, 0, 0, 319, 100},
        {0, 124, 0, 160, 199},       {0, 125, 0, 160, -1},
    };
    for (const Case& c : cases) {
        fresh_effects();
        // With the other stars off screen, none can occupy the pixel first or supply the colour
        // read back. Star 0 is parked too, so it has to be placed afterwards.
        park_all_stars();
        place_star_for_next_move(0, c.x, c.y, c.z);
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        const auto off = starfield.stars[0].last_offset;
        // The column needs its own check, since column 320 of one row would have the same offset
        // as column 0 of the next.
        if (c.row < 0 || c.column < 0 || c.column > 319) {
            EXPECT_EQ(off, effects::no_pixel) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(off, c.row * 320 + c.column) << c.x << "," << c.y;
            EXPECT_EQ(machine::fb_read(off), 31 - c.z / 32);
        }
    }
}

TEST(Starfield, OccupancyAndTiesDependOnFadeLevel) {
    struct Case {
        std::uint8_t fade_level;
        bool occupied_pixel;
        std::uint16_t star0_offset, star1_offset;  // after the move
        std::uint8_t pixel;
    };
    const std::uint16_t centre = 100 * 320 + 160;
    // Star 1 is drawn before star 0. In the third case it writes 30, and star 0 then finds the
    // pixel taken and gets no offset; in the fourth, star 0 overwrites it with 31 and both keep
    // the offset.
    const Case cases[] = {
        {32, true, effects::no_pixel, effects::no_pixel, 9},  // text pixel: both behind it
        {33, true, centre, centre, 31},                       // above 32: drawn over anything
        {32, false, effects::no_pixel, centre, 30},           // tie: star 1 (drawn first) wins
        {33, false, centre, centre, 31},                      // tie above 32: star 0's colour stays
    };
    for (const Case& c : cases) {
        fresh_effects();
        park_all_stars();
        place_star_for_next_move(0, 0, 0, 0);   // colour 31
        place_star_for_next_move(1, 0, 0, 40);  // colour 30, same pixel
        if (c.occupied_pixel) machine::fb_write(centre, 9);
        effects::text_writer.fade_level = c.fade_level;
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        // The braces widen the level to int, because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(starfield.stars[0].last_offset, c.star0_offset) << int{c.fade_level};
        EXPECT_EQ(starfield.stars[1].last_offset, c.star1_offset) << int{c.fade_level};
        EXPECT_EQ(machine::fb_read(centre), c.pixel) << int{c.fade_level};
    }
}

TEST(Starfield, FarthestStarsUseColour16AndStillOccupy) {
    fresh_effects();
    park_all_stars();
    // 31 - 500 / 32 = 16, and depth 511 gives the same, so even the farthest star leaves a
    // non-zero pixel that counts as occupied.
    place_star_for_next_move(1, 0, 0, 500);  // drawn first, colour 16
    place_star_for_next_move(0, 0, 0, 0);
    effects::move_and_draw_stars(effects::stars_go_behind_text());
    EXPECT_EQ(machine::fb_read(100 * 320 + 160), 16);
    EXPECT_EQ(starfield.stars[0].last_offset, effects::no_pixel);
}

TEST(Starfield, PathStepsEveryThirdFrameAndWrapsFrom1To1990) {
    fresh_effects();
    std::vector<int> seen;
    for (int f = 0; f < 7; ++f) {
        seen.push_back(starfield.motion_index);
        effects::advance_motion();
    }
    EXPECT_EQ(seen, (std::vector<int>{1990, 1990, 1990, 1989, 1989, 1989, 1988}));
    starfield.motion_index = 1;
    // A divider of 1 makes this call the one that steps the index, which goes from 1 straight to
    // 1990 and reloads the divider with 3.
    starfield.motion_divider = 1;
    effects::advance_motion();
    EXPECT_EQ(starfield.motion_index, 1990);
    EXPECT_EQ(starfield.motion_divider, 3);
}

TEST(Starfield, OneFullCycleLeaves26Depths) {
    fresh_effects();
    // 1990 indices held for three frames each make 5970 frames.
    for (int f = 0; f < 5970; ++f) {
        // Erasing has to precede the move, which replaces each star's last_offset; pixels left
        // behind would raise the lit count below.
        effects::erase_stars();
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        effects::advance_motion();
    }
    std::set<int> depths;
    for (const auto& s : starfield.stars) depths.insert(s.z);
    // Wrapping drops the overshoot, so stars at different depths can land on the same one and then
    // move on together; the first frame still had 58 depths.
    EXPECT_EQ(depths.size(), 26u);
    EXPECT_EQ(starfield.motion_index, 1990);
    // The screen holds exactly the pixels of the stars drawn in the last frame.
    int lit = 0, drawn = 0;
    // The counts can match only if no two drawn stars share a pixel, which relies on stars
    // skipping occupied pixels.
    for (int i = 0; i < 64000; ++i) lit += machine::pc.vga[static_cast<std::size_t>(i)] != 0;
    for (const auto& s : starfield.stars) drawn += s.last_offset != effects::no_pixel;
    EXPECT_EQ(lit, drawn);
}
