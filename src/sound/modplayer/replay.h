// SPDX-License-Identifier: GPL-2.0-or-later
// The module player's sequencer as the mixer drives it: one song tick at a time, each
// setting what the voices play until the next.
#pragma once

#include "sound/modplayer/modplayer.h"

namespace sound::modplayer {

// One song tick: the row's work or the slides, then what the mixer plays until the next,
// and how many samples that lasts.
void play_tick(Player& p);

}  // namespace sound::modplayer
