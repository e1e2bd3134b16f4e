// SPDX-License-Identifier: GPL-2.0-or-later
// The module player's mixer as the replay drives it: a channel's voice starts its
// instrument's sample at a byte offset.
#pragma once

#include <stdint.h>

#include "sound/modplayer/modplayer.h"

namespace sound::modplayer {

// The channel's voice plays its instrument's sample from `offset`; silent when it has none.
void trigger(Channel& ch, uint32_t offset);

}  // namespace sound::modplayer
