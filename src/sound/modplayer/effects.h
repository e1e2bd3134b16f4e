// SPDX-License-Identifier: GPL-2.0-or-later
// ProTracker's effects as the replay applies them to a channel: what a row's cell does on
// its first tick, what the effect does on the ticks after, and the period and volume
// adjustments that hold for one tick only.
#pragma once

#include <stdint.h>

#include "sound/modplayer/modplayer.h"

namespace sound::modplayer {

inline constexpr int32_t full_volume = 64;

inline int32_t clamp_volume(int32_t v) { return v < 0 ? 0 : v > full_volume ? full_volume : v; }

// Tick 0 of a row: channel `c`'s cell, its note, instrument and the effects that act once.
void read_cell(Player& p, int c);
// Ticks after the first: the effects that act over the row.
void tick_effect(Player& p, Channel& ch);
// This tick's period and volume for the mixer: the arpeggio, vibrato and tremolo apply to
// the tick only. Vibrato and tremolo leave tick 0 alone.
void shape_voice(Player& p, Channel& ch);
// Whether the channel's effect slides its volume (the master volume is then taken every tick).
bool in_volume_slide(const Channel& ch);

}  // namespace sound::modplayer
