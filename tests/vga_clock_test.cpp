// SPDX-License-Identifier: GPL-2.0-or-later
// The VGA's refresh has one home: every clock of the program (the headless host's samples a
// retrace, the window's pacer, the recorder's frame rate) keeps the same 70.086 Hz.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/window/pacing.h"
#include "machine/vga_clock.h"

TEST(VgaClock, EveryClockKeepsTheSameRefresh) {
    EXPECT_EQ(machine::vga_refresh().num, 125875u);
    EXPECT_EQ(machine::vga_refresh().den, 1796u);
    struct Case {
        std::uint64_t retraces;
        std::uint64_t rate_hz;
        std::uint64_t samples;  // due by then at rate_hz
        std::uint64_t ns;       // since the first retrace
    };
    const Case cases[] = {
        {0, 19886, 0, 0},
        {1, 19886, 283, 14'268'123},  // 283.7 samples: the fraction carries into the next
        {1796, 4004, 102'604, 25'625'549'155},
        {125875, 11025, 19'800'900, 1'796'000'000'000},               // 1,796 s exactly
        {100'000'000, 22050, 31'461'211'519, 1'426'812'313'803'376},  // 2 years and no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retraces);
        EXPECT_EQ(machine::samples_after(c.retraces, c.rate_hz), c.samples);
        EXPECT_EQ(machine::retrace_after_ns(c.retraces), c.ns);
        EXPECT_EQ(static_cast<std::uint64_t>(host::retrace_tick_ns(c.retraces)), c.ns) << "the window's pacer";
    }
}
