// SPDX-License-Identifier: GPL-2.0-or-later
// A progress line on stderr for long headless renders: frames done of the planned total,
// frames a second and the time left, a few times a second. Only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace host {

class Progress {
public:
    explicit Progress(std::uint32_t planned_frames);
    ~Progress();
    void update(std::uint32_t frame);
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    bool active_ = false;
    bool shown_ = false;  // a line is on the terminal
    std::uint32_t planned_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace host
