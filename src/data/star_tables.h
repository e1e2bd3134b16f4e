// SPDX-License-Identifier: GPL-2.0-or-later
// The starfield's compiled-in tables: the 76 stars' start positions and the three motion
// tables of the flight path. The motion tables are typed in as runs (value, count) and
// expanded at compile time into one shared array, since the end of each table is the start
// of the next.
#pragma once

#include <array>
#include <cstdint>

namespace data {

inline constexpr int star_count = 76;
inline constexpr int motion_length = 1990;  // indices 1..1990; index 0 is never read

extern const std::array<std::int16_t, star_count> star_start_x;
extern const std::array<std::int16_t, star_count> star_start_y;
extern const std::array<std::int16_t, star_count> star_start_z;

// One array of 5,878 signed steps holding all three tables: motion_dx[i] is motion[i - 1],
// motion_dy[i] is motion[1961 + i] and motion_dz[i] is motion[3887 + i], for i = 1..1990.
inline constexpr int motion_dy_base = 1961;
inline constexpr int motion_dz_base = 3887;
extern const std::array<std::int8_t, 5878> motion;

inline std::int8_t motion_dx(unsigned index) { return motion[index - 1]; }
inline std::int8_t motion_dy(unsigned index) { return motion[motion_dy_base + index]; }
inline std::int8_t motion_dz(unsigned index) { return motion[motion_dz_base + index]; }

}  // namespace data
