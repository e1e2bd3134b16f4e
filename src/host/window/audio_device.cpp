// SPDX-License-Identifier: GPL-2.0-or-later
// The window's sound: the audio device opened while the player plays, its callback, the
// close off the main thread, and the VU levels published with the frame they go with;
// without a device the player renders in lockstep with the retraces.
#include "host/window/window_host.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "host/headless/headless.h"
#include "sound/player.h"

namespace host {

bool SdlAudio::start(std::string& why) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    why = SDL_GetError();
    return false;
}

std::uint32_t SdlAudio::open(std::uint32_t rate_hz, std::uint16_t samples, SDL_AudioCallback callback, void* userdata,
                             std::string& why) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate_hz);
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = samples;
    want.callback = callback;
    want.userdata = userdata;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // SDL converts
    if (device == 0) why = SDL_GetError();
    return device;
}

void SdlAudio::pause(std::uint32_t device, bool paused) { SDL_PauseAudioDevice(device, paused ? 1 : 0); }
void SdlAudio::lock(std::uint32_t device) { SDL_LockAudioDevice(device); }
void SdlAudio::unlock(std::uint32_t device) { SDL_UnlockAudioDevice(device); }
void SdlAudio::close(std::uint32_t device) { SDL_CloseAudioDevice(device); }

void SdlHost::poll_player() {
    const bool playing = sound::player_playing();
    if (playing && !player_running_) {
        player_running_ = true;
        open_audio();
    } else if (!playing && player_running_) {
        player_running_ = false;
        close_audio();
    }
    if (player_running_ && lockstep_) render_audio_lockstep();
}

void SdlHost::open_audio() {
    const std::uint32_t rate = sound::player_rate_hz();
    if (wav_) wav_->set_rate(rate);
    lockstep_ = true;
    if (!audio_tried_) {
        audio_tried_ = true;
        std::string why;
        audio_ok_ = sound_.start(why);
        if (!audio_ok_) {
            std::fprintf(stderr, "starwriter: no sound (%s); the show runs silent\n", why.c_str());
            return;
        }
    }
    if (!audio_ok_) return;
    join_closing();
    // 10 to 20 ms a buffer at any rate (a power of two, as devices like them). No longer
    // than a song tick (20 ms): a frame's VU levels are those of the sound heard when it is
    // shown, and the device has rendered only up to the end of its buffer, so with longer
    // buffers the flash would move two ticks at once on some frames.
    std::uint16_t samples = 64;
    while (samples * 2u <= rate / 50u) samples = static_cast<std::uint16_t>(samples * 2u);
    std::string why;
    audio_ = sound_.open(rate, samples, audio_callback, this, why);
    if (audio_ == 0) {
        std::fprintf(stderr, "starwriter: no sound device (%s); the show runs silent\n", why.c_str());
        return;
    }
    lockstep_ = false;
    // Each retrace the VU levels of the ticks heard by the time its picture is shown are
    // published, counted on from the last buffer the device took, at the mixing rate: the
    // flash comes with the sound it belongs to, on every frame rather than once a buffer.
    device_rate_hz_ = rate;
    queued_at_anchor_ = 0;
    heard_anchor_ns_ = clock_.now_ns();
    sound::player_set_host_publishes(true);
    sound_.pause(audio_, false);
}

void SdlHost::close_audio() {
    if (audio_ != 0) {
        // Pausing takes the device's lock: once it returns, no callback runs any more, so the
        // host's buffers and files are the main thread's again.
        sound_.pause(audio_, true);
        const std::uint32_t device = audio_;
        audio_ = 0;
        join_closing();
        try {
            closing_ = std::thread([this, device] { sound_.close(device); });
        } catch (const std::system_error&) {
            sound_.close(device);  // no thread to spare: the stall, but a clean close
        }
    }
    sound::player_set_host_publishes(false);
    lockstep_ = false;
}

void SDLCALL SdlHost::audio_callback(void* self, Uint8* stream, int len) {
    auto* host = static_cast<SdlHost*>(self);
    const auto count = static_cast<std::size_t>(len);
    sound::player_render(stream, count);
    if (host->wav_) host->wav_->write(stream, count);  // what the player made, muted or not
    if (host->muted_) std::memset(stream, 0x80, count);
    // The device takes a buffer of its own size, which SDL fills (converted to the device's
    // rate and format) by calling back as often as it needs, one call right after the other;
    // that whole buffer is heard from the end of the run of calls on.
    const std::int64_t now = host->clock_.now_ns();
    constexpr std::int64_t same_run_ns = 1'000'000;
    if (now - host->heard_anchor_ns_ > same_run_ns) host->queued_at_anchor_ = 0;
    host->queued_at_anchor_ += count;
    host->heard_anchor_ns_ = now;
}

void SdlHost::publish_heard() {
    if (audio_ == 0) return;
    const std::int64_t shown_ns =
        display_pace_ ? clock_.now_ns() + refresh_ns_ : pacer_.tick_time_ns(pacer_.tick() + 1);
    sound_.lock(audio_);
    const std::int64_t since_ns = std::max<std::int64_t>(shown_ns - heard_anchor_ns_, 0);
    const std::int64_t played = since_ns * device_rate_hz_ / 1'000'000'000;
    const auto queued = static_cast<std::int64_t>(queued_at_anchor_);
    sound::player_publish_heard(static_cast<std::uint64_t>(std::max<std::int64_t>(queued - played, 0)));
    sound_.unlock(audio_);
}

// After a pause the device starts again from the next buffer.
void SdlHost::restart_heard_clock() {
    sound_.lock(audio_);
    heard_anchor_ns_ = clock_.now_ns();
    queued_at_anchor_ = 0;  // what the device held was played as the pause began
    sound_.unlock(audio_);
}

// Without a device the player still runs at the show's pace, so the VU levels, the flash and
// a --wav file are as they would be with sound.
void SdlHost::render_audio_lockstep() {
    // Counted from program start, as the headless host counts them: the same samples.
    const std::uint32_t rate = sound::player_rate_hz();
    lockstep_buffer_.resize(static_cast<std::size_t>(samples_after(frame_, rate) - samples_after(frame_ - 1, rate)));
    sound::player_render(lockstep_buffer_.data(), lockstep_buffer_.size());
    if (wav_) wav_->write(lockstep_buffer_.data(), lockstep_buffer_.size());
}

void SdlHost::join_closing() {
    if (closing_.joinable()) closing_.join();
}

}  // namespace host
