// SPDX-License-Identifier: GPL-2.0-or-later
// The module player the intro drives: the interface of a DOS software-mixing module player
// (its variables and its five calls), played underneath by libxmp. Its "timer interrupt" is
// a render call that the host makes: from the audio callback in the window, in lockstep with
// the retraces when headless.
//
// The variables are the words the intro and the interrupt share; each is read or written
// whole, without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sound {

// 1, 2: 8-bit DAC on the first or second parallel port; 3: Sound Blaster; 4: PC speaker.
// Defined here, once for every player built under the intro (libxmp's and the DOS one),
// with their values at program start.
inline std::atomic<std::uint16_t> device_number{0};
inline std::atomic<std::uint16_t> rate_divisor{75};  // timer divisor: rate = 1,193,180 / divisor
inline std::atomic<std::uint16_t> sb_irq{7};
inline std::atomic<std::uint16_t> sb_port{0x220};
inline std::atomic<std::uint16_t> master_volume{64};          // 0..64, taken at the start of each row
inline std::array<std::atomic<std::uint16_t>, 4> vu_level{};  // per channel, 0..64

// The variables back at their values at program start: the first thing player_reset does,
// whichever player is built.
inline void reset_player_variables() {
    device_number = 0;
    rate_divisor = 75;
    sb_irq = 7;
    sb_port = 0x220;
    master_volume = 64;
    for (auto& v : vu_level) v = 0;
}

inline constexpr std::uint32_t timer_clock_hz = 1193180;

// Resets the variables to their values at program start (for a fresh run or a test).
void player_reset();

void player_setup_device();
// Loads a module from a file, read through the machine's DOS open and read services;
// false if it could not be opened, read or understood, with one line on DOS's standard
// error saying why.
bool player_load_module(const char* name);
void player_start();
void player_stop();
void player_free_module();

// --- For the host -----------------------------------------------------------------------
// True from player_start to player_stop.
bool player_playing();
// The mixing rate chosen by rate_divisor, in samples a second.
std::uint32_t player_rate_hz();
// The timer interrupt's work: mixes `count` 8-bit unsigned mono samples in the chosen
// device's character into `out`, advancing the song and the VU levels. Silence when the
// player is not playing.
void player_render(std::uint8_t* out, std::size_t count);
// How many samples the audio device still holds after a render returns, so that the VU
// levels of a tick appear when its first sample is heard: they are published once that many
// samples have been rendered beyond the tick's first one. 0 (the start value) publishes
// them as the tick begins, which is exact when nothing buffers the output. Kept across
// player_reset; callable from any thread.
void player_set_output_delay(std::uint32_t samples);
// The host may tell instead when the samples are heard, from the audio device's own clock:
// while `on`, player_render publishes no levels, and player_publish_heard(queued) publishes
// those of every tick whose first sample has been heard, `queued` samples of those rendered
// still lying ahead of the speaker. Kept across player_reset; callable from any thread.
void player_set_host_publishes(bool on);
void player_publish_heard(std::uint64_t queued);

}  // namespace sound
