// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller's tables. The column tables follow from one rule, the column's phase
// p(x) = (floor(x / 4) + 5) mod 30, and are computed at compile time; the shade tables are
// typed in from the scroller's shading chart (indices 8..30; entries below 8 are never read).
#pragma once

#include <array>
#include <cstdint>

namespace data {

inline constexpr int scroll_columns = 320;

constexpr std::array<std::uint8_t, scroll_columns> make_column_phase() {
    std::array<std::uint8_t, scroll_columns> t{};
    for (int x = 0; x < scroll_columns; ++x)
        t[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((x / 4 + 5) % 30);
    return t;
}
inline constexpr std::array<std::uint8_t, scroll_columns> column_phase = make_column_phase();

// Frame-buffer offset of the top row of column x in bands 1 and 3 (rows 150..179) and in
// band 2 (rows 180 down to 151).
constexpr std::array<std::uint16_t, scroll_columns> make_row_offset(bool middle) {
    std::array<std::uint16_t, scroll_columns> t{};
    for (std::size_t x = 0; x < t.size(); ++x) {
        const int p = column_phase[x];
        t[x] = static_cast<std::uint16_t>(320 * (middle ? 180 - p : 150 + p));
    }
    return t;
}
inline constexpr std::array<std::uint16_t, scroll_columns> outer_row_offset = make_row_offset(false);
inline constexpr std::array<std::uint16_t, scroll_columns> middle_row_offset = make_row_offset(true);

static_assert(column_phase[0] == 5 && column_phase[96] == 29 && column_phase[219] == 29 && column_phase[100] == 0 &&
              column_phase[223] == 0);

// Shade index s = 0..30; only 8..30 are read.
// clang-format off
inline constexpr std::array<std::uint8_t, 31> outer_shade = {
     0,  0,  0,  0,  0,  0,  0,  0,
     0, 32, 34, 35, 37, 38, 39, 41, 43, 44, 45, 46,
    46, 45, 44, 43, 41, 39, 38, 37, 35, 34, 32,
};
inline constexpr std::array<std::uint8_t, 31> middle_shade = {
     0,  0,  0,  0,  0,  0,  0,  0,
     0,  1,  3,  4,  6,  7,  8,  9, 10, 12, 13, 14,
    15, 14, 13, 12, 10,  9,  8,  7,  6,  4,  3,
};
inline constexpr std::array<std::uint8_t, 31> bulge_shift = {
     0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,
     4,  4,  4,  4,  3,  3,  3,  3,  2,  2,  2,
};
// clang-format on

constexpr int shade_sum(const std::array<std::uint8_t, 31>& t) {
    int s = 0;
    for (std::uint8_t v : t) s += v;
    return s;
}
static_assert(shade_sum(outer_shade) == 868 && shade_sum(middle_shade) == 188 && shade_sum(bulge_shift) == 57);

}  // namespace data
