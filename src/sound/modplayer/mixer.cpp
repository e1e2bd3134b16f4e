// SPDX-License-Identifier: GPL-2.0-or-later
// The module player's mixer: each voice steps through its sample at the Amiga's rate for
// the note's period, nearest sample, no smoothing, and the four voices add up as signed
// bytes times volume into one unsigned byte. It asks the sequencer for a song tick whenever
// one falls due, so a render call may end anywhere within a tick.
#include "sound/modplayer/mixer.h"

#include "sound/modplayer/replay.h"

namespace sound::modplayer {

namespace {

constexpr uint8_t silence = 0x80;

// One mixed sample's worth of a sounding voice: its byte times its volume, then on.
inline int32_t next_sample(Voice& v) {
    const int32_t value = static_cast<int8_t>(v.data[v.position]) * v.volume;
    v.fraction += v.step;
    v.position += v.fraction >> 16;
    v.fraction &= 0xFFFF;
    if (v.position >= v.end) {
        if (v.loop_length != 0) {
            while (v.position >= v.end) v.position -= v.loop_length;
        } else {
            v.data = nullptr;  // played out
        }
    }
    return value;
}

// Four full voices reach -128 x 64 x 4 .. 127 x 64 x 4; a 256th of that is the byte's range,
// so nothing clips.
inline uint8_t output_byte(int32_t sum) { return static_cast<uint8_t>(128 + (sum >> 8)); }

// A stretch of samples within one tick. One sample (as a timer interrupt asks) is summed
// straight from the channels; a longer stretch from copies of the sounding voices, which the
// output cannot overwrite, so that the compiler keeps them in hand between samples.
void mix(Player& p, uint8_t* out, uint32_t n) {
    Channel* channel = p.replay.channel;
    if (n == 1) {
        int32_t sum = 0;
        for (int c = 0; c < channels; ++c)
            if (channel[c].voice.data != nullptr) sum += next_sample(channel[c].voice);
        out[0] = output_byte(sum);
        return;
    }
    Voice voices[channels];
    int from[channels];
    int sounding = 0;
    for (int c = 0; c < channels; ++c) {
        if (channel[c].voice.data == nullptr) continue;
        from[sounding] = c;
        voices[sounding++] = channel[c].voice;
    }
    for (uint32_t i = 0; i < n; ++i) {
        int32_t sum = 0;
        for (int k = 0; k < sounding; ++k)
            if (voices[k].data != nullptr) sum += next_sample(voices[k]);
        out[i] = output_byte(sum);
    }
    for (int k = 0; k < sounding; ++k) channel[from[k]].voice = voices[k];
}

}  // namespace

void trigger(Channel& ch, uint32_t offset) {
    Voice& v = ch.voice;
    const Instrument* s = ch.instrument;
    v.data = nullptr;
    v.position = 0;
    v.fraction = 0;
    if (s == nullptr || s->length == 0) return;
    v.end = s->end;
    v.loop_length = s->loop_length;
    if (offset >= s->end) {
        // An offset past the end: a looped sample goes on at its loop, another stays silent.
        if (s->loop_length == 0) return;
        offset = s->loop_start;
    }
    v.data = s->data;
    v.position = offset;
}

uint32_t rate_for_divisor(uint16_t divisor) {
    const uint32_t d = divisor == 0 ? 65536u : divisor;
    return (timer_clock_hz + d / 2u) / d;
}

void render(Player& p, uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        if (!p.playing) {
            for (; done < count; ++done) out[done] = silence;
            return;
        }
        if (p.replay.tick_samples_left == 0) play_tick(p);
        uint32_t n = count - done;
        if (n > p.replay.tick_samples_left) n = p.replay.tick_samples_left;
        p.replay.tick_samples_left -= n;
        mix(p, out + done, n);
        done += n;
    }
}

}  // namespace sound::modplayer
