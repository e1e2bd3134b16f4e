// SPDX-License-Identifier: GPL-2.0-or-later
// The headless host.
#include "host/headless/headless.h"

#include <algorithm>
#include <climits>
#include <string>

#include "host/errors.h"
#include "host/signals.h"
#include "sound/player.h"

namespace host {

HeadlessHost::HeadlessHost(const Options& options, KeyScript script)
    : options_(options),
      keyboard_(script),
      sinks_(options),
      planned_frames_(script.planned_frames()),
      progress_(static_cast<std::uint32_t>(std::min<std::uint64_t>(planned_frames_, UINT32_MAX))) {
    if (options.record)
        recorder_ = std::make_unique<Recorder>(*options.record, parse_record_size(options.record_size), options.force);
    if (options.wav) wav_ = std::make_unique<WavWriter>(*options.wav, 0, wav_options(options, script.planned_frames()));
}

void HeadlessHost::retrace() {
    // Headless, a signal ends the run at once (the caller cleans up on the way out).
    end_now_if_signalled();
    // Whatever keeps a run from ending (a lost Esc, a fault of the show) must not let it
    // run on for ever, filling the disk with dumps or a recording.
    if (++retraces_ > planned_frames_ + watchdog_slack_frames)
        throw HostError("the run did not end by retrace " + std::to_string(planned_frames_ + watchdog_slack_frames) +
                        ", a second past the " + std::to_string(planned_frames_) + " its key script plans; stopped");
    ++frame_;
    keyboard_.on_retrace();
    render_audio();
    sinks_.on_retrace(frame_);
    record_frame();
    progress_.update(frame_);
}

// The samples of each retrace are counted from program start at the final mixing rate,
// which is fixed once the menus are done (the switch to mode 13h comes after them).
void HeadlessHost::render_audio() {
    if (rate_hz_ == 0 && (machine::pc.video_mode == machine::mode_13h || sound::player_playing())) {
        rate_hz_ = sound::player_rate_hz();
        if (recorder_) recorder_->set_rate(rate_hz_);
        if (wav_) wav_->set_rate(rate_hz_);
    }
    if (rate_hz_ == 0) {
        audio_.clear();
        return;
    }
    const auto count = static_cast<std::size_t>(samples_after(frame_, rate_hz_) - samples_after(frame_ - 1, rate_hz_));
    audio_.resize(count);
    if (!sound::player_playing()) {
        std::fill(audio_.begin(), audio_.end(), std::uint8_t{0x80});
        return;
    }
    sound::player_render(audio_.data(), audio_.size());
    if (wav_) {
        wav_->write(audio_.data(), audio_.size());
        wav_->throw_if_failed();
    }
}

void HeadlessHost::record_frame() {
    if (!recorder_) return;
    recorder_->add_frame(screen_.capture(frame_), audio_.data(), audio_.size());
}

void HeadlessHost::wait_for_key() {
    // One retrace passes while the program waits; the key arrives with it.
    machine::wait_retrace_start();
    if (!keyboard_.deliver_dialogue_key())
        throw HostError("--keys: the script ran out of keys while the program waits for a key");
}

void HeadlessHost::finish() {
    progress_.finish();
    sinks_.finish();
    if (recorder_) recorder_->finish();
    if (wav_) {
        wav_->set_rate(sound::player_rate_hz());  // music off: the rate the player would have used
        wav_->finish();
    }
}

void HeadlessHost::abort() {
    progress_.finish();
    if (recorder_) recorder_->abandon();
    sinks_.abandon();
    if (wav_) wav_->abandon();
    files_.remove_created();
    finish();
}

}  // namespace host
