// SPDX-License-Identifier: GPL-2.0-or-later
// The 70.086 Hz retrace clock of the window.
#include "host/window/pacing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "host/platform/platform.h"

namespace host {

std::int64_t SteadyClock::now_ns() { return platform::monotonic_ns(); }

void SteadyClock::sleep_until_ns(std::int64_t deadline_ns) { platform::sleep_until_ns(deadline_ns); }

std::string format_stats(const PaceStats& s) {
    const double mean_ms =
        s.timed == 0 ? 0.0 : static_cast<double>(s.lateness_sum_ns) / static_cast<double>(s.timed) / 1e6;
    char line[200];
    std::snprintf(line, sizeof line,
                  "frames run %" PRIu64 ", frames presented %" PRIu64 ", ticks missed %" PRIu64
                  ", lateness mean %.3f ms, worst %.3f ms",
                  s.frames, s.presented, s.missed, mean_ms, static_cast<double>(s.lateness_worst_ns) / 1e6);
    return line;
}

RetracePacer::RetracePacer(PaceClock& clock) : clock_(clock), origin_(clock.now_ns()) {}

void RetracePacer::restart() {
    origin_ = clock_.now_ns() - retrace_tick_ns(tick_);
    last_display_retrace_ = -1;
}

std::int64_t RetracePacer::display_interval_mean_ns() const {
    return display_intervals_ == 0 ? 0 : display_interval_sum_ / static_cast<std::int64_t>(display_intervals_);
}

void RetracePacer::record_lateness(std::int64_t lateness) {
    lateness = std::max<std::int64_t>(lateness, 0);
    ++stats_.timed;
    stats_.lateness_sum_ns += lateness;
    stats_.lateness_worst_ns = std::max(stats_.lateness_worst_ns, lateness);
}

void RetracePacer::wait_for_tick() {
    ++stats_.frames;
    std::int64_t now = clock_.now_ns();
    std::uint64_t next = tick_ + 1;
    if (tick_time_ns(next) < now) {
        // The frame's work ran past its tick: the retrace is the first tick still to come.
        // Estimate from the elapsed time, then settle on the exact tick.
        const auto elapsed = static_cast<std::uint64_t>(now - origin_);
        std::uint64_t k = elapsed / static_cast<std::uint64_t>(retrace_tick_ns(1));
        k = std::max(k, next);
        while (k > next && tick_time_ns(k - 1) >= now) --k;
        while (tick_time_ns(k) < now) ++k;
        stats_.missed += k - next;
        next = k;
    }
    const std::int64_t target = tick_time_ns(next);

    const std::int64_t wake = target - spin_margin_;
    if (now < wake) {
        do {
            clock_.sleep_until_ns(wake);
            now = clock_.now_ns();
        } while (now < wake);
        // The sleep ends the usual oversleep ahead of its goal and the spin covers the
        // rest and a little more: a short spin, and a return within microseconds of the
        // tick unless the system was slow to wake us (preemption is not worth spinning for,
        // and a median does not follow the odd late wake-up as a mean would).
        oversleeps_[next_sample_] = std::min<std::int64_t>(now - wake, max_spin_ns);
        next_sample_ = (next_sample_ + 1) % oversleep_samples;
        std::array<std::int64_t, oversleep_samples> sorted = oversleeps_;
        const auto middle = sorted.begin() + oversleep_samples / 2;
        std::nth_element(sorted.begin(), middle, sorted.end());
        spin_margin_ = std::clamp(*middle + spin_pad_ns, min_spin_ns, max_spin_ns);
    }
    while (now < target) now = clock_.now_ns();

    tick_ = next;
    record_lateness(now - target);
}

void RetracePacer::note_display_retrace(std::int64_t refresh_period_ns) {
    ++stats_.frames;
    const std::int64_t now = clock_.now_ns();
    if (last_display_retrace_ >= 0 && refresh_period_ns > 0) {
        const std::int64_t interval = now - last_display_retrace_;
        display_interval_sum_ += interval;
        ++display_intervals_;
        const std::int64_t refreshes =
            std::max<std::int64_t>(1, (interval + refresh_period_ns / 2) / refresh_period_ns);
        stats_.missed += static_cast<std::uint64_t>(refreshes - 1);
        record_lateness(interval - refreshes * refresh_period_ns);
    }
    last_display_retrace_ = now;
    ++tick_;
}

}  // namespace host
