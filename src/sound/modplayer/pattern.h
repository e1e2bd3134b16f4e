// SPDX-License-Identifier: GPL-2.0-or-later
// A module's patterns as the player reads them: 64 rows of four cells of four bytes, each
// cell naming an instrument (1..31, 0 for none), a period (0 for no note), an effect and its
// parameter.
#pragma once

#include <stdint.h>

#include "sound/modplayer/modplayer.h"

namespace sound::modplayer {

inline constexpr uint32_t pattern_bytes = 64 * channels * 4;

struct Cell {
    uint8_t instrument;
    int32_t period;
    uint8_t effect;
    uint8_t param;
};

// Channel `c`'s cell on the row being played.
inline Cell cell_at(const Player& p, int c) {
    const uint8_t pattern = p.module.order[p.replay.position];
    ModuleBytes b = p.module.patterns + pattern * pattern_bytes + (p.replay.row * 4u + static_cast<unsigned>(c)) * 4u;
    return {static_cast<uint8_t>((b[0] & 0xF0) | (b[2] >> 4)), static_cast<int32_t>((b[0] & 0x0F) << 8 | b[1]),
            static_cast<uint8_t>(b[2] & 0x0F), b[3]};
}

}  // namespace sound::modplayer
