// SPDX-License-Identifier: GPL-2.0-or-later
// The progress line. The host may look at the wall clock; the intro never does.
#include "host/capture/progress.h"

#include <cstdio>

#include "host/platform/platform.h"

namespace host {

// last_ starts equal to start_, so no line appears in the first 250 ms.
Progress::Progress(std::uint32_t planned_frames)
    : active_(platform::is_console(2) && planned_frames > 0),
      planned_(planned_frames),
      start_(Clock::now()),
      last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(std::uint32_t frame) {
    if (!active_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? frame / seconds : 0;
    // At frame 700 of 2100 after 10 s: 70 frames/s and 1400 to go give 20 s, shown as 0:20. The
    // planned_ > frame test keeps the unsigned subtraction from wrapping once the plan is passed.
    const double left = fps > 0 && planned_ > frame ? (planned_ - frame) / fps : 0;
    shown_ = true;
    std::fprintf(stderr, "\r%u of %u frames, %.0f frames/s, %d:%02d left\033[K", frame, planned_, fps,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    std::fflush(stderr);
}

// Clears the line only if one was drawn; later calls, such as the destructor's, do nothing, and
// update stays silent afterwards.
void Progress::finish() {
    if (!active_) return;
    active_ = false;
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace host
