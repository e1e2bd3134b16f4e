// SPDX-License-Identifier: GPL-2.0-or-later
// The window's clock: the VGA refreshes at 25,175,000 / (800 x 449) = 70.086 Hz, and each
// retrace of the show returns at the next tick of that clock. Tick k lies exactly
// k x 800 x 449 dot periods after the start, computed in whole nanoseconds from the start
// (never by adding up sleeps), so the show keeps time over any length of run. A frame whose
// work overruns its tick waits for the following tick: the show slows down, it never races
// to catch up.
//
// The clock is an interface so that the pacing can be tested on a fake one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// A monotonic clock in nanoseconds and a way to sleep on it.
class PaceClock {
public:
    virtual std::int64_t now_ns() = 0;
    // Sleeps until `deadline_ns` or a little later (the system's timer slack); may return
    // early when a signal arrives.
    virtual void sleep_until_ns(std::int64_t deadline_ns) = 0;

protected:
    ~PaceClock() = default;
};

// The system's monotonic clock and absolute sleeps on it (platform.h).
class SteadyClock final : public PaceClock {
public:
    std::int64_t now_ns() override;
    void sleep_until_ns(std::int64_t deadline_ns) override;
};

// Nanoseconds from the start to tick k, exact to the nanosecond (rounded down):
// k x 359,200 x 10^9 / 25,175,000 = k x 14,368,000,000 / 1007, split so it never overflows.
constexpr std::int64_t retrace_tick_ns(std::uint64_t k) {
    constexpr std::uint64_t num = 14'368'000'000, den = 1007;
    return static_cast<std::int64_t>(k * (num / den) + k * (num % den) / den);
}

// What --stats prints at exit.
struct PaceStats {
    std::uint64_t frames = 0;     // retraces run
    std::uint64_t presented = 0;  // pictures handed to the display
    std::uint64_t missed = 0;     // ticks that passed while a frame was still at work
    std::uint64_t timed = 0;      // retraces with a lateness (all but those the display paced first)
    std::int64_t lateness_sum_ns = 0;
    std::int64_t lateness_worst_ns = 0;
};

// "frames run 4210, frames presented 4210, ticks missed 0, lateness mean 0.004 ms, worst 0.061 ms"
std::string format_stats(const PaceStats& stats);

class RetracePacer {
public:
    // Tick 0 is now; the first wait returns at tick 1.
    explicit RetracePacer(PaceClock& clock);

    // Returns at the next tick that has not passed yet: sleeps for most of the wait and spins
    // on the clock for the last stretch (the system's usual oversleep and 30 us more), so the
    // return is close to the tick whatever the system's timer slack is. The usual oversleep is
    // the median of the last wake-ups: a loaded machine's few very late ones, which no spin
    // could have covered, do not lengthen every other frame's spin.
    void wait_for_tick();

    // With --pace display the display's vsync is the retrace: call after each present that
    // waited for it, with the display's refresh period. Ticks missed and lateness are then
    // measured against that refresh.
    void note_display_retrace(std::int64_t refresh_period_ns);

    // The ticks start again from now, the counts go on (after the window is set up, or when
    // the pacing changes over from the display to the clock).
    void restart();
    // The mean time between display retraces so far.
    std::int64_t display_interval_mean_ns() const;

    void count_presented() { ++stats_.presented; }
    const PaceStats& stats() const { return stats_; }
    std::uint64_t tick() const { return tick_; }
    std::int64_t tick_time_ns(std::uint64_t k) const { return origin_ + retrace_tick_ns(k); }
    // How long before a tick the sleep ends and the spin begins.
    std::int64_t spin_margin_ns() const { return spin_margin_; }

    static constexpr std::int64_t min_spin_ns = 30'000;
    // A sleep that ends later than this is the system's doing (preemption, a busy core), not
    // the timer's: the spin never grows past it.
    static constexpr std::int64_t max_spin_ns = 500'000;
    static constexpr std::int64_t spin_pad_ns = 30'000;
    static constexpr std::int64_t first_oversleep_ns = 100'000;  // a guess until sleeps are measured
    // How many of the last wake-ups the usual oversleep is the median of (half a second).
    static constexpr std::size_t oversleep_samples = 32;

private:
    void record_lateness(std::int64_t lateness);

    PaceClock& clock_;
    std::int64_t origin_;
    std::uint64_t tick_ = 0;
    // The last wake-ups' oversleeps (a ring, starting from the guess) and the spin margin made
    // from their median.
    std::array<std::int64_t, oversleep_samples> oversleeps_ = filled(first_oversleep_ns);
    std::size_t next_sample_ = 0;
    std::int64_t spin_margin_ = first_oversleep_ns + spin_pad_ns;

    static constexpr std::array<std::int64_t, oversleep_samples> filled(std::int64_t v) {
        std::array<std::int64_t, oversleep_samples> a{};
        a.fill(v);
        return a;
    }
    std::int64_t last_display_retrace_ = -1;
    std::int64_t display_interval_sum_ = 0;
    std::uint64_t display_intervals_ = 0;
    PaceStats stats_;
};

}  // namespace host
