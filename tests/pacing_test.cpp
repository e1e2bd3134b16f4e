// SPDX-License-Identifier: GPL-2.0-or-later
// The window's 70.086 Hz retrace clock on a fake clock: ticks that keep time over a long
// run, frames that overrun their tick, the spin before each tick, and the --stats figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/window/pacing.h"

namespace {

// Time moves only when the pacer reads the clock (a little, as a real read takes) or sleeps
// (to the deadline and then `oversleep` more, as the system's timer slack does).
class FakeClock final : public host::PaceClock {
public:
    std::int64_t now_ns() override {
        t += read_cost;
        ++reads;
        return t;
    }
    void sleep_until_ns(std::int64_t deadline) override {
        ++sleeps;
        if (deadline > t) slept += deadline - t;
        t = std::max(t, deadline) + oversleep;
    }
    std::int64_t t = 5'000'000'000;  // the monotonic clock does not start at 0
    std::int64_t read_cost = 100;
    std::int64_t oversleep = 60'000;
    std::int64_t slept = 0;
    int reads = 0;
    int sleeps = 0;
};

TEST(Pacing, TicksAreExactMultiplesOfTheVgaFrame) {
    // 800 x 449 dots at 25.175 MHz: 14,268,123.1 ns, so a period rounded to whole
    // nanoseconds would drift by 0.1 ns a frame.
    EXPECT_EQ(host::retrace_tick_ns(0), 0);
    EXPECT_EQ(host::retrace_tick_ns(1), 14'268'123);
    EXPECT_EQ(host::retrace_tick_ns(100'000), 1'426'812'313'803);
    // 70.0863 Hz: 70,086,000 ticks take a little less than 10^6 s.
    EXPECT_EQ(host::retrace_tick_ns(70'086'000), 999'995'678'252'234);
    // 45 years of ticks: k x 14,368,000,000 would overflow 64 bits; the split does not.
    EXPECT_EQ(host::retrace_tick_ns(100'000'000'000), 1'426'812'313'803'376'365);
}

TEST(Pacing, NoDriftOverAHundredThousandTicks) {
    FakeClock clock;
    host::RetracePacer pacer(clock);
    const std::int64_t origin = clock.t;
    std::int64_t worst_late = 0;
    for (int i = 1; i <= 100'000; ++i) {
        clock.oversleep = 20'000 + (i * 7919) % 90'000;  // 20..110 us, irregular
        clock.t += 3'000'000;                            // the frame's work
        pacer.wait_for_tick();
        worst_late = std::max(worst_late, clock.t - (origin + host::retrace_tick_ns(static_cast<std::uint64_t>(i))));
        ASSERT_GE(clock.t, origin + host::retrace_tick_ns(static_cast<std::uint64_t>(i))) << "early at tick " << i;
    }
    EXPECT_EQ(pacer.tick(), 100'000u);
    EXPECT_EQ(pacer.stats().missed, 0u);
    EXPECT_LT(worst_late, 100'000) << "a return more than 0.1 ms after its tick";
    // The 100,000th tick is where the exact arithmetic puts it, not 100,000 added periods.
    EXPECT_EQ(pacer.tick_time_ns(100'000) - origin, 1'426'812'313'803);
    // Most of each wait is slept; the spin is short.
    EXPECT_GT(clock.slept, 100'000LL * (14'268'123 - 3'000'000 - host::RetracePacer::max_spin_ns));
    EXPECT_LE(pacer.spin_margin_ns(), 200'000);
}

TEST(Pacing, TheSpinFollowsTheUsualOversleepNotTheLateWakeUps) {
    // Each frame works 3 ms and then sleeps once; its sleep ends `usual` late, and every
    // `every`-th one (from the 10th frame on) `late` instead, as on a loaded machine.
    struct Case {
        const char* what;
        std::int64_t usual_ns;
        int every;  // 0: no late wake-ups
        std::int64_t late_ns;
        std::int64_t margin_ns;  // the spin margin after 200 frames
    };
    // The pacer measures a wake-up on a clock read, which takes `read`.
    constexpr std::int64_t read = 10, pad = host::RetracePacer::spin_pad_ns;
    const std::vector<Case> cases = {
        {"a quiet machine", 60'000, 0, 0, 60'000 + read + pad},
        {"a steady long oversleep", 300'000, 0, 0, 300'000 + read + pad},
        {"a timer that wakes on time", 0, 0, 0, read + pad},
        {"an oversleep past the cap", 2'000'000, 0, 0, host::RetracePacer::max_spin_ns},
        {"one wake-up in 8 is 1.5 ms late", 60'000, 8, 1'500'000, 60'000 + read + pad},
        {"one wake-up in 4 is 5 ms late", 60'000, 4, 5'000'000, 60'000 + read + pad},
        {"one wake-up in 3 is 400 us late", 80'000, 3, 400'000, 80'000 + read + pad},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.read_cost = read;
        host::RetracePacer pacer(clock);
        const std::int64_t origin = clock.t;
        std::int64_t worst_on_time = 0;  // the lateness of frames whose sleep ended as usual
        for (int i = 1; i <= 200; ++i) {
            const bool late = c.every > 0 && i >= 10 && i % c.every == 0;
            clock.oversleep = late ? c.late_ns : c.usual_ns;
            clock.t += 3'000'000;
            pacer.wait_for_tick();
            const std::int64_t tick = origin + host::retrace_tick_ns(static_cast<std::uint64_t>(i));
            ASSERT_GE(clock.t, tick) << c.what << ": early at tick " << i;
            if (!late && i > 40) worst_on_time = std::max(worst_on_time, clock.t - tick);
        }
        EXPECT_EQ(pacer.spin_margin_ns(), c.margin_ns) << c.what;
        EXPECT_EQ(pacer.stats().missed, 0u) << c.what;
        if (c.usual_ns + pad <= host::RetracePacer::max_spin_ns) {
            EXPECT_LE(worst_on_time, 100) << c.what << ": the spin no longer covers the usual oversleep";
        }
    }
}

TEST(Pacing, TheSpinAdaptsWhenTheOversleepChanges) {
    // The system's oversleep moves from 60 us to 250 us and back (another timer slack, a
    // core that goes to a deeper sleep state): the margin follows within half a second, and
    // once it has, the returns are on the tick again.
    struct Case {
        std::int64_t from_ns, to_ns;
    };
    constexpr std::int64_t read = 10, pad = host::RetracePacer::spin_pad_ns;
    for (const Case c : {Case{60'000, 250'000}, Case{250'000, 60'000}, Case{100'000, 420'000}}) {
        FakeClock clock;
        clock.read_cost = read;
        clock.oversleep = c.from_ns;
        host::RetracePacer pacer(clock);
        for (int i = 0; i < 100; ++i) pacer.wait_for_tick();
        ASSERT_EQ(pacer.spin_margin_ns(), c.from_ns + read + pad) << c.from_ns;
        clock.oversleep = c.to_ns;
        for (std::size_t i = 0; i < host::RetracePacer::oversleep_samples; ++i) pacer.wait_for_tick();
        EXPECT_EQ(pacer.spin_margin_ns(), c.to_ns + read + pad) << c.from_ns << " to " << c.to_ns;
        for (int i = 0; i < 20; ++i) {
            pacer.wait_for_tick();
            EXPECT_LE(clock.t - pacer.tick_time_ns(pacer.tick()), 100) << c.from_ns << " to " << c.to_ns;
        }
    }
}

TEST(Pacing, AnOverrunFrameWaitsForTheFollowingTick) {
    const std::int64_t period = host::retrace_tick_ns(1);
    struct Case {
        std::int64_t work_ns;     // how long the frame after tick 10 works
        std::uint64_t next_tick;  // the tick its retrace returns at
        std::uint64_t missed;
    };
    const std::vector<Case> cases = {
        {period / 2, 11, 0},
        {period - 200'000, 11, 0},  // inside the spin: still in time
        {period + 1'000, 12, 1},    // just past tick 11
        {3 * period + period / 5, 14, 3},
        {200 * period + 100, 211, 200},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.read_cost = 1;  // the spin lands on the tick to the nanosecond
        clock.oversleep = 0;
        host::RetracePacer pacer(clock);
        const std::int64_t origin = clock.t;
        for (int i = 0; i < 10; ++i) pacer.wait_for_tick();
        ASSERT_EQ(clock.t, origin + host::retrace_tick_ns(10));
        clock.t += c.work_ns;
        pacer.wait_for_tick();
        EXPECT_EQ(pacer.tick(), c.next_tick) << c.work_ns;
        EXPECT_EQ(clock.t, origin + host::retrace_tick_ns(c.next_tick)) << c.work_ns;
        EXPECT_EQ(pacer.stats().missed, c.missed) << c.work_ns;
        // The show goes on at the clock's pace from there; nothing is made up.
        pacer.wait_for_tick();
        EXPECT_EQ(pacer.tick(), c.next_tick + 1) << c.work_ns;
        EXPECT_EQ(pacer.stats().missed, c.missed) << c.work_ns;
        EXPECT_EQ(pacer.stats().frames, 12u);
    }
}

TEST(Pacing, StatsFigures) {
    // Sleeps that always end 3 ms late: more than the spin covers, so every retrace is late
    // by what the spin did not absorb, and then the margin grows to its cap.
    FakeClock clock;
    clock.read_cost = 1;
    clock.oversleep = 3'000'000;
    host::RetracePacer pacer(clock);
    pacer.wait_for_tick();
    const std::int64_t first_late = pacer.stats().lateness_worst_ns;
    EXPECT_LE(
        std::abs(first_late - (3'000'000 - (host::RetracePacer::first_oversleep_ns + host::RetracePacer::spin_pad_ns))),
        10);
    for (int i = 0; i < 200; ++i) {
        pacer.wait_for_tick();
        if (i % 2 == 0) pacer.count_presented();
    }
    const host::PaceStats& s = pacer.stats();
    EXPECT_EQ(s.frames, 201u);
    EXPECT_EQ(s.presented, 100u);
    EXPECT_EQ(s.timed, 201u);
    EXPECT_EQ(s.missed, 0u);
    EXPECT_EQ(s.lateness_worst_ns, first_late);
    EXPECT_EQ(pacer.spin_margin_ns(), host::RetracePacer::max_spin_ns);
    EXPECT_GT(s.lateness_sum_ns / 201, 1'000'000);  // late on the way up to the cap

    host::PaceStats fixed;
    fixed.frames = 4210;
    fixed.presented = 4100;
    fixed.missed = 3;
    fixed.timed = 4;
    fixed.lateness_sum_ns = 10'000'000;
    fixed.lateness_worst_ns = 6'543'210;
    EXPECT_EQ(host::format_stats(fixed),
              "frames run 4210, frames presented 4100, ticks missed 3, lateness mean 2.500 ms, worst 6.543 ms");
    EXPECT_EQ(host::format_stats(host::PaceStats{}),
              "frames run 0, frames presented 0, ticks missed 0, lateness mean 0.000 ms, worst 0.000 ms");
}

TEST(Pacing, DisplayRetracesCountRefreshesThatWereMissed) {
    FakeClock clock;
    clock.read_cost = 0;
    host::RetracePacer pacer(clock);
    const std::int64_t refresh = 16'666'667;  // 60 Hz
    // Presents that return one, one, three and one refresh apart (the third a little late).
    for (const std::int64_t gap : {std::int64_t{0}, refresh, refresh, 3 * refresh + 400'000, refresh}) {
        clock.t += gap;
        pacer.note_display_retrace(refresh);
    }
    const host::PaceStats& s = pacer.stats();
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.timed, 4u);
    EXPECT_EQ(s.missed, 2u);
    EXPECT_EQ(s.lateness_worst_ns, 400'000);
    EXPECT_EQ(pacer.display_interval_mean_ns(), (6 * refresh + 400'000) / 4);
}

}  // namespace
