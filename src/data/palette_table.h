// SPDX-License-Identifier: GPL-2.0-or-later
// The show's colours 1..80: three 6-bit components (red, green, blue) each, colour c at
// byte 3 x (c - 1). The top entries of the grey and red ramps hold 64, one past the DAC's
// range; whoever writes them to the DAC clamps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace data {

inline constexpr int palette_table_bytes = 240;

// A run of colours of the show, first to last.
struct ColourRange {
    int first;
    int last;

    constexpr int count() const { return last - first + 1; }
    // Where the run's components start in palette_table, and how many there are.
    constexpr std::size_t table_at() const { return static_cast<std::size_t>(3 * (first - 1)); }
    constexpr std::size_t table_bytes() const { return static_cast<std::size_t>(3 * count()); }
};

inline constexpr ColourRange blue_ramp{1, 15};       // the scroller's middle band
inline constexpr ColourRange grey_ramp{16, 31};      // the stars, black far away to white near
inline constexpr ColourRange red_ramp{32, 47};       // the scroller's outer bands
inline constexpr ColourRange flash_colours{51, 55};  // glyph backgrounds the music lights
inline constexpr ColourRange text_colours{56, 80};   // the big font's shading

static_assert(text_colours.table_at() + text_colours.table_bytes() == palette_table_bytes);

constexpr std::array<std::uint8_t, palette_table_bytes> make_palette_table() {
    std::array<std::uint8_t, palette_table_bytes> t{};
    auto set = [&t](int colour, int r, int g, int b) {
        const auto at = static_cast<std::size_t>(3 * (colour - 1));
        t[at] = static_cast<std::uint8_t>(r);
        t[at + 1] = static_cast<std::uint8_t>(g);
        t[at + 2] = static_cast<std::uint8_t>(b);
    };
    for (int k = 1; k <= blue_ramp.count(); ++k) set(blue_ramp.first - 1 + k, 0, 0, 4 * k);
    for (int k = 1; k <= grey_ramp.count(); ++k)  // 31 = 64
        set(grey_ramp.first - 1 + k, 4 * k, 4 * k, 4 * k);
    for (int k = 1; k <= red_ramp.count(); ++k) set(red_ramp.first - 1 + k, 4 * k, 0, 0);  // 47 = 64
    // 48..55 stay (0, 0, 0). The text colours, the big font's shading:
    // clang-format off
    constexpr std::array<std::uint8_t, 75> text = {
        63, 63, 23,  62, 61, 21,  60, 58, 20,  59, 56, 19,  58, 54, 18,
        57, 52, 16,  56, 50, 15,  55, 48, 14,  54, 46, 13,  53, 44, 12,
        52, 42, 11,  51, 40, 10,  50, 38,  9,  48, 36,  8,  47, 34,  7,
        46, 32,  7,  45, 30,  6,  44, 28,  5,  43, 26,  4,  42, 24,  3,
        41, 22,  3,  40, 20,  2,  39, 18,  1,  25, 11,  1,  19, 11,  0,
    };
    // clang-format on
    static_assert(text.size() == text_colours.table_bytes());
    for (std::size_t i = 0; i < text.size(); ++i) t[text_colours.table_at() + i] = text[i];
    return t;
}

inline constexpr std::array<std::uint8_t, palette_table_bytes> palette_table_start = make_palette_table();

constexpr int byte_sum(const std::array<std::uint8_t, palette_table_bytes>& t, int from, int to) {
    int s = 0;
    for (int i = from; i < to; ++i) s += t[static_cast<std::size_t>(i)];
    return s;
}
// Text colours: the 75 components as listed add up to 2,401.
static_assert(byte_sum(palette_table_start, 165, 240) == 2401 && text_colours.table_at() == 165);
static_assert(byte_sum(palette_table_start, 0, 240) == 2401 + 480 + 544 * 3 + 544);

// The table as the program holds it. Only the fade-out ever changes it (it may clear the
// text colours); tests reset it from palette_table_start.
extern std::array<std::uint8_t, palette_table_bytes> palette_table;

}  // namespace data
