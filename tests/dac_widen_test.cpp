// SPDX-License-Identifier: GPL-2.0-or-later
// The DAC's 6-bit components as the dumps, screenshots and the window show them in 8 bits:
// every one of the 64 levels, against the rule written out here.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/capture/png_writer.h"

namespace {

TEST(DacWiden, EachOfThe64LevelsRepeatsItsTopBitsBelow) {
    for (int v = 0; v < 64; ++v) {
        // The six bits move up by two and their top two bits fill the gap: 0 stays black,
        // 63 becomes full 255, and the steps in between are as even as 8 bits allow.
        const int want = v * 4 + v / 16;
        const int got = host::widen_dac(static_cast<std::uint8_t>(v));
        EXPECT_EQ(got, want) << "level " << v;
        // Never more than one step from the exact scale of 63 to 255.
        const double exact = v * 255.0 / 63.0;
        EXPECT_LE(got - exact, 1.0) << "level " << v;
        EXPECT_GE(got - exact, -1.0) << "level " << v;
    }
}

TEST(DacWiden, AnchorLevels) {
    struct Case {
        std::uint8_t level, shown;
    };
    // Black, the lowest step, the middle, the text screen's light grey (42) and white.
    const Case cases[] = {{0, 0}, {1, 4}, {16, 65}, {32, 130}, {42, 170}, {63, 255}};
    for (const Case& c : cases) EXPECT_EQ(host::widen_dac(c.level), c.shown) << int{c.level};
}

}  // namespace
