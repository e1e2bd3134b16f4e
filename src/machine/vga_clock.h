// SPDX-License-Identifier: GPL-2.0-or-later
// The VGA's refresh in mode 13h and mode 3: a 25.175 MHz dot clock and 800 x 449 dots a
// frame (visible, borders, sync and blanking), so 70.086 Hz. Everything that counts time in
// retraces (the headless clock, the window's pacer, the recorder's frame rate, the audio
// samples due by a retrace) is derived from these two numbers.
#pragma once

#include <cstdint>

namespace machine {

inline constexpr std::uint64_t vga_dot_clock_hz = 25'175'000;
inline constexpr std::uint64_t vga_dots_per_frame = 800 * 449;

// A fraction in lowest terms.
struct Rate {
    std::uint64_t num = 0, den = 1;
};
constexpr Rate reduced(std::uint64_t num, std::uint64_t den) {
    std::uint64_t a = num, b = den;
    while (b != 0) {
        const std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return {num / a, den / a};
}

// Frames a second: 125875 / 1796.
constexpr Rate vga_refresh() { return reduced(vga_dot_clock_hz, vga_dots_per_frame); }

// Samples due in the first `retraces` retraces at `rate_hz`, the fraction carried.
constexpr std::uint64_t samples_after(std::uint64_t retraces, std::uint64_t rate_hz) {
    return retraces * rate_hz * vga_dots_per_frame / vga_dot_clock_hz;
}

// Nanoseconds from a retrace to the k-th after it, exact to the nanosecond (rounded down):
// k x 14,368,000,000 / 1007, split so that it never overflows.
constexpr std::uint64_t retrace_after_ns(std::uint64_t k) {
    constexpr Rate period = reduced(vga_dots_per_frame * 1'000'000'000, vga_dot_clock_hz);
    return k * (period.num / period.den) + k * (period.num % period.den) / period.den;
}

}  // namespace machine
