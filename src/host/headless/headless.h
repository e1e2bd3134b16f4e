// SPDX-License-Identifier: GPL-2.0-or-later
// The headless host: no window, no audio device, no sleeping. A retrace moves a virtual
// 70.086 Hz clock on, feeds the scripted keyboard, renders the player's audio for exactly
// that stretch of time and hands the screen to the sinks, so every run of the same script
// gives the same frames and the same samples.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/capture/frame_sinks.h"
#include "host/capture/progress.h"
#include "host/capture/recorder.h"
#include "host/capture/wav_writer.h"
#include "host/intro_host.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/scripted_keyboard.h"
#include "machine/pc.h"
#include "machine/vga_clock.h"

namespace host {

using machine::samples_after;

// Headless, a run may go this many retraces past the frames its script plans before the
// host stops it as stuck: one second of the show.
inline constexpr std::uint64_t watchdog_slack_frames = 70;

class HeadlessHost final : public FileHost {
public:
    HeadlessHost(const Options& options, KeyScript script);

    void retrace() override;
    void wait_for_key() override;
    // The DOS files are also removed by a signal that ends the program from its handler.

    // After a normal end: close the sinks. After an error: also remove created files.
    void finish() override;
    void abort() override;
    std::uint32_t frames() const { return frame_; }

private:
    void render_audio();
    void record_frame();

    const Options& options_;
    ScriptedKeyboard keyboard_;
    FrameSinks sinks_;
    std::unique_ptr<WavWriter> wav_;
    std::uint32_t frame_ = 0;
    std::uint64_t retraces_ = 0;  // frame_ without wrapping, for the watchdog
    std::uint64_t planned_frames_ = 0;
    std::uint32_t rate_hz_ = 0;        // the mixing rate, final once the dialogue is over
    std::vector<std::uint8_t> audio_;  // the samples of the current retrace
    std::unique_ptr<Recorder> recorder_;
    ScreenCapture screen_;  // the recording's, captured every retrace
    Progress progress_;
};

}  // namespace host
