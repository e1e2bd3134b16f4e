// SPDX-License-Identifier: GPL-2.0-or-later
// The module player's sequencer: a song tick at a time it reads a row or lets the effects
// slide, sets each voice's step and volume for the mixer (the master volume taken as
// modplayer.h says), keeps the VU levels, and moves on through rows, pattern delays, breaks
// and jumps, starting over at position 0 after the last.
#include "sound/modplayer/replay.h"

#include "sound/modplayer/effects.h"
#include "sound/modplayer/pattern.h"
#include "sound/modplayer/pitch.h"

namespace sound::modplayer {

namespace {

constexpr uint16_t vu_decay = 2;

// The VU rule, from the row's cells alone.
void row_levels(Player& p) {
    for (int c = 0; c < channels; ++c) {
        const Cell cell = cell_at(p, c);
        if (cell.instrument != 0 && cell.instrument <= p.module.instrument_count) {
            const uint8_t v = p.module.instruments[cell.instrument - 1].volume;
            p.vu_level[c] = v > full_volume ? full_volume : v;
        }
        if (cell.effect == 0xC) p.vu_level[c] = cell.param > full_volume ? full_volume : cell.param;
    }
}

void next_row(Player& p) {
    if (p.replay.jump) {
        p.replay.position = p.replay.jump_position;
        p.replay.row = p.replay.jump_row;
        p.replay.jump = false;
    } else if (++p.replay.row >= 64) {
        p.replay.row = 0;
        ++p.replay.position;
    }
    if (p.replay.position >= p.module.song_length) p.replay.position = 0;
}

}  // namespace

void play_tick(Player& p) {
    for (uint16_t& level : p.vu_level) level = level > vu_decay ? static_cast<uint16_t>(level - vu_decay) : 0;
    if (p.replay.tick == 0) {
        p.replay.delay_set = false;
        p.replay.delay_rows = 0;
        for (int c = 0; c < channels; ++c) read_cell(p, c);
        p.replay.row_ticks = p.replay.speed * (1 + p.replay.delay_rows);
        row_levels(p);
    } else {
        for (Channel& ch : p.replay.channel) tick_effect(p, ch);
    }

    const int32_t master = p.master_volume > full_volume ? full_volume : p.master_volume;
    for (Channel& ch : p.replay.channel) {
        shape_voice(p, ch);
        if (p.replay.tick == 0 || in_volume_slide(ch)) ch.master_share = master;
        ch.voice.volume = (clamp_volume(ch.volume + ch.tremolo_delta) * ch.master_share) / full_volume;
        ch.voice.step = step_for(ch.play_period, p.rate_hz);
    }
    p.replay.tick_samples_left = p.rate_hz * 5 / static_cast<uint32_t>(p.replay.tempo * 2);

    if (++p.replay.tick >= p.replay.row_ticks) {
        p.replay.tick = 0;
        next_row(p);
    }
}

void start(Player& p, uint32_t rate_hz) {
    if (!p.loaded) return;
    p.replay = Replay{};
    for (uint16_t& level : p.vu_level) level = 0;
    p.rate_hz = rate_hz < 1000 ? 1000 : rate_hz > 65535 ? 65535 : rate_hz;
    p.playing = true;
}

void stop(Player& p) {
    p.playing = false;
    for (Channel& ch : p.replay.channel) ch.voice.data = nullptr;
}

}  // namespace sound::modplayer
