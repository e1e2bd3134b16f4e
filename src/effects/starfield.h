// SPDX-License-Identifier: GPL-2.0-or-later
// The starfield: 76 single-pixel stars in a box 1,024 units across and high and 512 deep,
// flown through along a fixed path. Each frame every star moves by the path's step, is
// projected in perspective and plotted in a grey that brightens as it comes nearer. It never
// clears the screen: it erases exactly the pixels it drew the frame before.
#pragma once

#include <array>
#include <cstdint>

#include "data/star_tables.h"

namespace effects {

struct Star {
    // DOS: 16-bit wrap-around; uint16_t keeps it defined. Only the low 10 bits, read as a
    // signed number, reach the projection, so the star space repeats every 1,024 units.
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::int16_t z = 0;             // depth 0..511 once moved, 0 nearest the viewer
    std::uint16_t last_offset = 0;  // pixel drawn by the latest move, or no_pixel
};

inline constexpr std::uint16_t no_pixel = 0xFFFF;

constexpr std::array<Star, data::star_count> start_stars() {
    std::array<Star, data::star_count> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i].x = static_cast<std::uint16_t>(data::star_start_x[i]);
        s[i].y = static_cast<std::uint16_t>(data::star_start_y[i]);
        s[i].z = data::star_start_z[i];
    }
    return s;
}

struct Starfield {
    std::array<Star, data::star_count> stars = start_stars();
    std::uint16_t motion_index = 1990;  // table index read by the next move
    std::uint16_t motion_divider = 3;   // frames left until motion_index steps
};

extern Starfield starfield;

// Writes colour 0 where each star was drawn by the last move.
void erase_stars();
// Moves every star by the current path step, projects it and plots it. With `behind_text`
// a star whose pixel is already drawn (by the text) is not plotted this frame.
void move_and_draw_stars(bool behind_text);
// Steps the path every third frame, from index 1990 down to 1 and round again.
void advance_motion();

}  // namespace effects
