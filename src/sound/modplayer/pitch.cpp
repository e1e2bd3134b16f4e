// SPDX-License-Identifier: GPL-2.0-or-later
// The module player's pitch tables and arithmetic. A pattern cell names one of ProTracker's
// 36 whole periods; what it plays is the equal-tempered note nearest to it, in 1/256
// periods, scaled by the finetune, and the mixer steps at the Amiga's rate for that period.
//
// Only 32-bit integer arithmetic: on a 386 each multiply and divide here is one instruction.
#include "sound/modplayer/pitch.h"

namespace sound::modplayer {

namespace {

// The Amiga's PAL colour clock, 7,093,789.2 Hz, plays a period p at clock / (2 p) samples a
// second. Here that half clock times 256.
constexpr uint32_t half_clock_x256 = 908005018;
// Below this a vibrato or arpeggio would step faster than the arithmetic holds; no module
// asks for it (it is above 60 kHz).
constexpr int32_t period_floor = 57 * period_unit;

// The periods a pattern cell names, C-1 to B-3: the note is the nearest of these.
constexpr int32_t cell_periods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
    302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
};
// What each note plays at: equal-tempered from C-2 at 428 (the table above is these rounded
// to whole periods), in 1/256 periods. A replacement tune's notes then sound in tune with each
// other, and as the native player sounds them.
constexpr int32_t note_periods[36] = {
    219136, 206837, 195228, 184271, 173928, 164167, 154953, 146256, 138047, 130299, 122986, 116083,
    109568, 103418, 97614,  92135,  86964,  82083,  77476,  73128,  69024,  65150,  61493,  58042,
    54784,  51709,  48807,  46068,  43482,  41042,  38738,  36564,  34512,  32575,  30746,  29021,
};
// 2^(-n/12) in 16.16: a period n semitones higher, for the arpeggio.
constexpr int32_t semitone_scale[16] = {
    65536, 61858, 58386, 55109, 52016, 49097, 46341, 43740, 41285, 38968, 36781, 34716, 32768, 30929, 29193, 27554,
};
// A finetune step is an eighth of a semitone: 2^(-f/96) in 16.16, for finetune 0..7, -8..-1.
constexpr int32_t finetune_scale[16] = {
    65536, 65065, 64596, 64132, 63670, 63212, 62757, 62306, 69433, 68933, 68438, 67945, 67456, 66971, 66489, 66011,
};

// A period (1/256 units, below 2^18) times a 16.16 scale at most 1.1, staying in 32 bits.
int32_t scaled(int32_t period, int32_t scale) { return ((period >> 4) * scale + 2048) >> 12; }

}  // namespace

int32_t note_period(int32_t cell_period, int32_t finetune) {
    int best = 0;
    int32_t best_distance = 0x7FFFFFFF;
    for (int i = 0; i < 36; ++i) {
        const int32_t d = cell_period > cell_periods[i] ? cell_period - cell_periods[i] : cell_periods[i] - cell_period;
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return scaled(note_periods[best], finetune_scale[finetune & 15]);
}

int32_t semitones_up(int32_t period, int semitones) {
    return semitones == 0 ? period : scaled(period, semitone_scale[semitones]);
}

uint32_t step_for(int32_t period, uint32_t rate_hz) {
    if (period <= 0 || rate_hz == 0) return 0;
    if (period < period_floor) period = period_floor;
    const uint32_t p = static_cast<uint32_t>(period);
    const uint32_t rate_x256 = half_clock_x256 / p * 256 + (half_clock_x256 % p) * 256 / p;  // Hz, 24.8
    // Times 256 over the mixing rate, in two parts so that nothing leaves 32 bits.
    const uint32_t whole = rate_x256 / rate_hz;
    const uint32_t rest = rate_x256 % rate_hz;
    return (whole << 8) + (rest << 8) / rate_hz;
}

}  // namespace sound::modplayer
