// SPDX-License-Identifier: GPL-2.0-or-later
// A four-channel ProTracker module player small enough for a real-mode DOS program: it reads
// a module from bytes the caller owns, replays it with ProTracker's effects and mixes the four
// channels in software to 8-bit unsigned mono at the timer's sample rate. The whole state is
// one plain struct; nothing allocates, nothing throws, no floating point, and every render
// call costs a bounded time for its sample count, so a timer interrupt can call it.
//
// The same rules as the native player: the song starts over at position 0 after its last
// position, whatever the header's restart byte says; each channel's VU level follows the
// pattern cells (an instrument's header volume, then a set-volume, capped at 64, down by 2 a
// tick); the master volume (0..64) scales a channel's volume, truncated, taken for every
// channel at a row start and on every tick for a channel in a volume slide.
#pragma once

// The compiler's own header, not the C++ library's: the real-mode build has no library.
#include <stdint.h>

namespace sound::modplayer {

// Where the module's bytes are read: ordinary memory, unless the build names an address
// space for them (a real-mode program keeps the module in a segment of its own, reached
// through a segment register that the caller points at it around every call).
#ifndef MODPLAYER_MODULE_SPACE
#define MODPLAYER_MODULE_SPACE
#endif
using ModuleBytes = const MODPLAYER_MODULE_SPACE uint8_t*;

inline constexpr int channels = 4;
inline constexpr int max_instruments = 31;
inline constexpr uint32_t timer_clock_hz = 1193180;

struct Instrument {
    ModuleBytes data = nullptr;  // signed 8-bit sample bytes inside the module
    uint32_t length = 0;         // bytes, clipped to what the file holds
    uint32_t loop_start = 0;     // bytes
    uint32_t loop_length = 0;    // bytes; 0: plays once
    uint32_t end = 0;            // where the voice turns back or stops
    uint8_t volume = 0;          // 0..64
    uint8_t finetune = 0;        // 0..15, 8..15 being -8..-1
};

struct Module {
    ModuleBytes order = nullptr;     // 128 pattern numbers
    ModuleBytes patterns = nullptr;  // 64 rows of 4 cells of 4 bytes each
    uint8_t song_length = 0;         // positions, 1..128
    uint8_t pattern_count = 0;
    uint8_t instrument_count = 0;  // 15 or 31
    Instrument instruments[max_instruments] = {};
};

// A channel's voice in the mixer: which bytes it reads, where, how fast and how loud.
struct Voice {
    ModuleBytes data = nullptr;  // the sample's bytes; nullptr: silent
    uint32_t position = 0;       // byte within the sample
    uint32_t fraction = 0;       // 1/65536 of a byte
    uint32_t step = 0;           // bytes a mixed sample, 16.16
    uint32_t end = 0;            // where it turns back by loop_length, or stops
    uint32_t loop_length = 0;    // 0: stops at the end
    int32_t volume = 0;          // 0..64, the master volume applied
};

// One channel of the replay and its voice.
struct Channel {
    Voice voice;

    // The replay's state.
    const Instrument* instrument = nullptr;  // the last one named on the channel
    uint8_t effect = 0;
    uint8_t param = 0;
    int32_t period = 0;         // the note's period as slides left it, in 1/256 periods
    int32_t play_period = 0;    // this tick's, arpeggio or vibrato applied
    int32_t volume = 0;         // 0..64
    int32_t tremolo_delta = 0;  // this tick's
    int32_t finetune = 0;       // 0..15
    int32_t porta_target = 0;
    int32_t porta_speed = 0;
    uint8_t vibrato_speed = 0, vibrato_depth = 0, vibrato_position = 0, vibrato_wave = 0;
    uint8_t tremolo_speed = 0, tremolo_depth = 0, tremolo_position = 0, tremolo_wave = 0;
    uint8_t offset_memory = 0;
    uint8_t loop_row = 0, loop_count = 0;
    // A note held back by a note delay: its cell's period and instrument.
    int32_t delayed_period = 0;
    uint8_t delayed_instrument = 0;
    int32_t master_share = 64;  // the master volume as last taken, 0..64
};

// Where the song is and what each channel plays: all of it starts afresh with the song.
struct Replay {
    Channel channel[channels];
    // The row being played, its tick, and where the next row comes from.
    uint8_t position = 0;
    uint8_t row = 0;
    int32_t tick = 0;       // within the row, counting on through a pattern delay
    int32_t row_ticks = 6;  // speed x (1 + pattern delay)
    int32_t speed = 6;
    int32_t tempo = 125;
    bool jump = false;  // a break or jump is due at the end of the row
    uint8_t jump_position = 0, jump_row = 0;
    bool delay_set = false;  // the row's pattern delay has been taken
    int32_t delay_rows = 0;
    uint32_t tick_samples_left = 0;
};

struct Player {
    Module module;
    Replay replay;
    bool loaded = false;
    bool playing = false;
    uint32_t rate_hz = 0;

    // Shared with the caller: the master volume it sets (0..64, taken as described above)
    // and the VU levels it reads (0..64 per channel, updated as each tick begins).
    uint16_t master_volume = 64;
    uint16_t vu_level[channels] = {};
};

// The rate the timer makes with this divisor (0 counts as 65536), rounded.
uint32_t rate_for_divisor(uint16_t divisor);

// Reads a 31-instrument module ("M.K.", "M!K!", "FLT4" or "4CHN") or the older 15-instrument
// form from `bytes`, which must stay in place while the player uses them. False, and nothing
// loaded, when they are not such a module or are cut short before the last pattern.
bool load(Player& player, ModuleBytes bytes, uint32_t size);
// Starts the song from position 0 at `rate_hz` samples a second (1000..65535); the VU levels
// start at 0.
void start(Player& player, uint32_t rate_hz);
// Mixes `count` samples into `out`, playing song ticks as they fall due. Silence (0x80) when
// stopped or nothing is loaded.
void render(Player& player, uint8_t* out, uint32_t count);
void stop(Player& player);

}  // namespace sound::modplayer
