// The show's colours 1..80: three 6-bit components (red, green, blue) each, colour c at
// byte 3 x (c - 1). The top entries of the grey and red ramps hold 64, one past the DAC's
// range; whoever writes them to the DAC clamps.
#pragma once

#include <array>
#include <cstdint>

namespace data {

inline constexpr int palette_table_bytes = 240;

constexpr std::array<std::uint8_t, palette_table_bytes> make_palette_table() {
    std::array<std::uint8_t, palette_table_bytes> t{};
    auto set = [&t](int colour, int r, int g, int b) {
        const auto at = static_cast<std::size_t>(3 * (colour - 1));
        t[at] = static_cast<std::uint8_t>(r);
        t[at + 1] = static_cast<std::uint8_t>(g);
        t[at + 2] = static_cast<std::uint8_t>(b);
    };
    for (int k = 1; k <= 15; ++k) set(k, 0, 0, 4 * k);                // blue ramp
    for (int k = 1; k <= 16; ++k) set(15 + k, 4 * k, 4 * k, 4 * k);  // grey ramp, 31 = 64
    for (int k = 1; k <= 16; ++k) set(31 + k, 4 * k, 0, 0);          // red ramp, 47 = 64
    // 48..55 stay (0, 0, 0). The text colours 56..80, the big font's shading:
    // clang-format off
    constexpr std::array<std::uint8_t, 75> text = {
        63, 63, 23,  62, 61, 21,  60, 58, 20,  59, 56, 19,  58, 54, 18,
        57, 52, 16,  56, 50, 15,  55, 48, 14,  54, 46, 13,  53, 44, 12,
        52, 42, 11,  51, 40, 10,  50, 38,  9,  48, 36,  8,  47, 34,  7,
        46, 32,  7,  45, 30,  6,  44, 28,  5,  43, 26,  4,  42, 24,  3,
        41, 22,  3,  40, 20,  2,  39, 18,  1,  25, 11,  1,  19, 11,  0,
    };
    // clang-format on
    for (std::size_t i = 0; i < text.size(); ++i) t[165 + i] = text[i];
    return t;
}

inline constexpr std::array<std::uint8_t, palette_table_bytes> palette_table_start =
    make_palette_table();

constexpr int byte_sum(const std::array<std::uint8_t, palette_table_bytes>& t, int from, int to) {
    int s = 0;
    for (int i = from; i < to; ++i) s += t[static_cast<std::size_t>(i)];
    return s;
}
// Text colours: the 75 components as listed add up to 2,401.
static_assert(byte_sum(palette_table_start, 165, 240) == 2401);
static_assert(byte_sum(palette_table_start, 0, 240) == 2401 + 480 + 544 * 3 + 544);

// The table as the program holds it. Only the fade-out ever changes it (it may clear the
// text colours); tests reset it from palette_table_start.
extern std::array<std::uint8_t, palette_table_bytes> palette_table;

}  // namespace data
