// SPDX-License-Identifier: GPL-2.0-or-later
// Pitch in the module player: periods kept in 1/256 of the Amiga's, the note a pattern cell
// names played in an instrument's finetune, a period some semitones higher for the arpeggio,
// and how far the mixer steps through a sample for each sample it mixes at a period.
#pragma once

#include <stdint.h>

namespace sound::modplayer {

// Periods are kept in 1/256 of the Amiga's, so that slides, vibrato and finetune lose nothing.
inline constexpr int32_t period_unit = 256;
// Periods a slide stays between: the notes B-3 and C-1.
inline constexpr int32_t period_min = 29021;
inline constexpr int32_t period_max = 219136;

// The note a cell's period names (the nearest of C-1 to B-3), played in `finetune` (0..15,
// 8..15 being -8..-1).
int32_t note_period(int32_t cell_period, int32_t finetune);
// `period` raised by 0..15 semitones.
int32_t semitones_up(int32_t period, int semitones);
// Bytes of the sample a mixed sample at `rate_hz` moves on at `period`, 16.16; 0 for no period.
uint32_t step_for(int32_t period, uint32_t rate_hz);

}  // namespace sound::modplayer
