// SPDX-License-Identifier: GPL-2.0-or-later
// ProTracker's effects, read the way ProTracker did: tick 0 reads the row's cell (note,
// instrument, and the effects that act once), the other ticks slide. Slides move the period
// in 1/256 periods and keep it between B-3 and C-1; vibrato and tremolo follow a 64-step
// wave (sine, ramp down or square).
#include "sound/modplayer/effects.h"

#include "sound/modplayer/mixer.h"
#include "sound/modplayer/pattern.h"
#include "sound/modplayer/pitch.h"

namespace sound::modplayer {

namespace {

// A quarter of the vibrato's and tremolo's sine, 0..255.
constexpr uint8_t sine[32] = {
    0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
    255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97,  74,  49,  24,
};

int32_t wave_value(uint8_t wave, uint8_t position) {
    // position 0..63: the first half of the cycle positive, the second negative.
    const uint8_t i = position & 31;
    int32_t v = 0;
    switch (wave & 3) {
        case 1: return 255 - position * 8;  // the ramp down, over the whole cycle
        case 2: v = 255; break;
        default: v = sine[i]; break;
    }
    return (position & 32) ? -v : v;
}

// The instrument a cell names takes the channel over: its volume now, its sample at the next
// note.
void take_instrument(Player& p, Channel& ch, uint8_t number) {
    if (number == 0 || number > p.module.instrument_count) return;
    ch.instrument = &p.module.instruments[number - 1];
    ch.volume = ch.instrument->volume;
    ch.finetune = ch.instrument->finetune;
}

// A note in a cell: its period in the channel's finetune, and the sample from its start.
void play_note(Channel& ch, int32_t cell_period, uint32_t offset) {
    ch.period = note_period(cell_period, ch.finetune);
    if ((ch.vibrato_wave & 4) == 0) ch.vibrato_position = 0;
    if ((ch.tremolo_wave & 4) == 0) ch.tremolo_position = 0;
    trigger(ch, offset);
}

void jump_to(Player& p, uint8_t position, uint8_t row) {
    p.replay.jump = true;
    p.replay.jump_position = position;
    p.replay.jump_row = row;
}

void slide_up(Channel& ch, int32_t amount) {
    if (ch.period == 0) return;
    ch.period -= amount * period_unit;
    if (ch.period < period_min) ch.period = period_min;
}

void slide_down(Channel& ch, int32_t amount) {
    if (ch.period == 0) return;
    ch.period += amount * period_unit;
    if (ch.period > period_max) ch.period = period_max;
}

void volume_slide(Channel& ch, uint8_t param) {
    if (param >> 4) ch.volume = clamp_volume(ch.volume + (param >> 4));
    else ch.volume = clamp_volume(ch.volume - (param & 15));
}

void tone_portamento(Channel& ch) {
    if (ch.porta_target == 0 || ch.period == 0) return;
    if (ch.period < ch.porta_target) {
        ch.period += ch.porta_speed * period_unit;
        if (ch.period >= ch.porta_target) ch.period = ch.porta_target;
    } else if (ch.period > ch.porta_target) {
        ch.period -= ch.porta_speed * period_unit;
        if (ch.period <= ch.porta_target) ch.period = ch.porta_target;
    }
    if (ch.period == ch.porta_target) ch.porta_target = 0;
}

void vibrato(Channel& ch, bool advance) {
    ch.play_period =
        ch.period + wave_value(ch.vibrato_wave, ch.vibrato_position) * ch.vibrato_depth * period_unit / 128;
    if (advance) ch.vibrato_position = static_cast<uint8_t>((ch.vibrato_position + ch.vibrato_speed) & 63);
}

void tremolo(Channel& ch) {
    ch.tremolo_delta = (wave_value(ch.tremolo_wave, ch.tremolo_position) * ch.tremolo_depth) / 64;
    ch.tremolo_position = static_cast<uint8_t>((ch.tremolo_position + ch.tremolo_speed) & 63);
}

// E6x: E60 marks the row a loop goes back to, E6x with x > 0 goes back there x times.
void pattern_loop(Player& p, Channel& ch, uint8_t count) {
    if (count == 0) {
        ch.loop_row = p.replay.row;
        return;
    }
    if (ch.loop_count == 0) ch.loop_count = count;
    else --ch.loop_count;
    if (ch.loop_count != 0) jump_to(p, p.replay.position, ch.loop_row);
}

// The extended effects (Ex) on a row's first tick.
void read_extended(Player& p, Channel& ch, uint8_t x, uint8_t y) {
    switch (x) {
        case 1: slide_up(ch, y); break;
        case 2: slide_down(ch, y); break;
        case 4: ch.vibrato_wave = y; break;
        case 6: pattern_loop(p, ch, y); break;
        case 7: ch.tremolo_wave = y; break;
        case 0xA: ch.volume = clamp_volume(ch.volume + y); break;
        case 0xB: ch.volume = clamp_volume(ch.volume - y); break;
        case 0xC:
            if (y == 0) ch.volume = 0;
            break;
        case 0xE:
            if (!p.replay.delay_set) {
                p.replay.delay_rows = y;
                p.replay.delay_set = true;
            }
            break;
        default: break;
    }
}

}  // namespace

void read_cell(Player& p, int c) {
    Channel& ch = p.replay.channel[c];
    const Cell cell = cell_at(p, c);
    ch.effect = cell.effect;
    ch.param = cell.param;
    const uint8_t x = cell.param >> 4, y = cell.param & 15;
    const bool extended = cell.effect == 0xE;
    const bool delayed = extended && x == 0xD && y != 0;

    if (delayed) {
        ch.delayed_period = cell.period;
        ch.delayed_instrument = cell.instrument;
    } else {
        take_instrument(p, ch, cell.instrument);
        if (extended && x == 5) ch.finetune = y;
        if (cell.period != 0) {
            if (cell.effect == 3 || cell.effect == 5) {
                ch.porta_target = note_period(cell.period, ch.finetune);
            } else {
                uint32_t offset = 0;
                if (cell.effect == 9) {
                    if (cell.param != 0) ch.offset_memory = cell.param;
                    offset = static_cast<uint32_t>(ch.offset_memory) << 8;
                }
                play_note(ch, cell.period, offset);
            }
        }
    }

    switch (cell.effect) {
        case 3:
            if (cell.param != 0) ch.porta_speed = cell.param;
            break;
        case 4:
            if (x != 0) ch.vibrato_speed = x;
            if (y != 0) ch.vibrato_depth = y;
            break;
        case 7:
            if (x != 0) ch.tremolo_speed = x;
            if (y != 0) ch.tremolo_depth = y;
            break;
        case 0xB: jump_to(p, cell.param, 0); break;
        case 0xC: ch.volume = clamp_volume(cell.param); break;
        case 0xD: {
            // The row in decimal digits; a position jump on the same row keeps its position.
            uint8_t row = static_cast<uint8_t>(x * 10 + y);
            if (row > 63) row = 0;
            jump_to(p, p.replay.jump ? p.replay.jump_position : static_cast<uint8_t>(p.replay.position + 1), row);
            break;
        }
        case 0xE: read_extended(p, ch, x, y); break;
        case 0xF:
            // F00 would stop the song: it goes on instead, as it must keep looping.
            if (cell.param != 0 && cell.param < 0x20) p.replay.speed = cell.param;
            else if (cell.param >= 0x20) p.replay.tempo = cell.param;
            break;
        default: break;
    }
}

void tick_effect(Player& p, Channel& ch) {
    const uint8_t x = ch.param >> 4, y = ch.param & 15;
    switch (ch.effect) {
        case 1: slide_up(ch, ch.param); break;
        case 2: slide_down(ch, ch.param); break;
        case 3: tone_portamento(ch); break;
        case 5:
            tone_portamento(ch);
            volume_slide(ch, ch.param);
            break;
        case 6: volume_slide(ch, ch.param); break;
        case 0xA: volume_slide(ch, ch.param); break;
        case 0xE:
            switch (x) {
                case 9:
                    if (y != 0 && p.replay.tick % y == 0) trigger(ch, 0);
                    break;
                case 0xC:
                    if (p.replay.tick == y) ch.volume = 0;
                    break;
                case 0xD:
                    if (p.replay.tick == y) {
                        take_instrument(p, ch, ch.delayed_instrument);
                        if (ch.delayed_period != 0) play_note(ch, ch.delayed_period, 0);
                    }
                    break;
                default: break;
            }
            break;
        default: break;
    }
}

void shape_voice(Player& p, Channel& ch) {
    ch.play_period = ch.period;
    ch.tremolo_delta = 0;
    const bool later = p.replay.tick > 0;
    switch (ch.effect) {
        case 0:
            if (ch.param != 0) {
                const int phase = p.replay.tick % 3;
                ch.play_period = semitones_up(ch.period, phase == 0 ? 0 : phase == 1 ? ch.param >> 4 : ch.param & 15);
            }
            break;
        case 4:
        case 6:
            if (later) vibrato(ch, true);
            break;
        case 7:
            if (later) tremolo(ch);
            break;
        default: break;
    }
}

bool in_volume_slide(const Channel& ch) { return ch.effect == 0xA || ch.effect == 5 || ch.effect == 6; }

}  // namespace sound::modplayer
