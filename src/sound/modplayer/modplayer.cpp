// SPDX-License-Identifier: GPL-2.0-or-later
// The replay and the mixer of the module player. The replay reads ProTracker's effects the way
// ProTracker did (tick 0 reads the row, the other ticks slide); the mixer steps through each
// sample at the Amiga's rate for the note's period, nearest sample, no smoothing, and adds the
// four voices as signed bytes times volume into one unsigned byte.
//
// Only 32-bit integer arithmetic: on a 386 each multiply and divide here is one instruction.
#include "sound/modplayer/modplayer.h"

namespace sound::modplayer {

namespace {

constexpr uint32_t header_31 = 1084;  // title, 31 records, length, restart, order, signature
constexpr uint32_t header_15 = 600;   // title, 15 records, length, restart, order
constexpr uint32_t record_size = 30;
constexpr uint32_t pattern_bytes = 64 * channels * 4;
constexpr int32_t full_volume = 64;
constexpr uint16_t vu_decay = 2;
constexpr uint8_t silence = 0x80;

// The Amiga's PAL colour clock, 7,093,789.2 Hz, plays a period p at clock / (2 p) samples a
// second. Here that half clock times 256.
constexpr uint32_t half_clock_x256 = 908005018;
// Periods are kept in 1/256 of the Amiga's, so that slides, vibrato and finetune lose nothing.
constexpr int32_t unit = 256;
// Periods a slide stays between: the notes B-3 and C-1 (below).
constexpr int32_t period_min = 29021;
constexpr int32_t period_max = 219136;
// Below this a vibrato or arpeggio would step faster than the arithmetic holds; no module
// asks for it (it is above 60 kHz).
constexpr int32_t period_floor = 57 * unit;

// The periods a pattern cell names, C-1 to B-3: the note is the nearest of these.
constexpr int32_t cell_periods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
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
    65536, 65065, 64596, 64132, 63670, 63212, 62757, 62306,
    69433, 68933, 68438, 67945, 67456, 66971, 66489, 66011,
};
// A quarter of the vibrato's and tremolo's sine, 0..255.
constexpr uint8_t sine[32] = {
    0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
    255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97,  74,  49,  24,
};

uint32_t word_at(ModuleBytes p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool same4(ModuleBytes p, const char* s) {
    return p[0] == static_cast<uint8_t>(s[0]) && p[1] == static_cast<uint8_t>(s[1]) &&
           p[2] == static_cast<uint8_t>(s[2]) && p[3] == static_cast<uint8_t>(s[3]);
}

// A period (1/256 units, below 2^18) times a 16.16 scale at most 1.1, staying in 32 bits.
int32_t scaled(int32_t period, int32_t scale) { return ((period >> 4) * scale + 2048) >> 12; }

// The note a cell's period names, played in `finetune`.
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

int32_t clamp_volume(int32_t v) { return v < 0 ? 0 : v > full_volume ? full_volume : v; }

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

// --- The voice ----------------------------------------------------------------------------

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

// --- The replay -----------------------------------------------------------------------------

struct Cell {
    uint8_t instrument;
    int32_t period;
    uint8_t effect;
    uint8_t param;
};

Cell cell_at(const Player& p, int c) {
    const uint8_t pattern = p.module.order[p.replay.position];
    ModuleBytes b = p.module.patterns + pattern * pattern_bytes + (p.replay.row * 4u + static_cast<unsigned>(c)) * 4u;
    return {static_cast<uint8_t>((b[0] & 0xF0) | (b[2] >> 4)),
            static_cast<int32_t>((b[0] & 0x0F) << 8 | b[1]), static_cast<uint8_t>(b[2] & 0x0F), b[3]};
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

void volume_slide(Channel& ch, uint8_t param) {
    if (param >> 4) ch.volume = clamp_volume(ch.volume + (param >> 4));
    else ch.volume = clamp_volume(ch.volume - (param & 15));
}

void tone_portamento(Channel& ch) {
    if (ch.porta_target == 0 || ch.period == 0) return;
    if (ch.period < ch.porta_target) {
        ch.period += ch.porta_speed * unit;
        if (ch.period >= ch.porta_target) ch.period = ch.porta_target;
    } else if (ch.period > ch.porta_target) {
        ch.period -= ch.porta_speed * unit;
        if (ch.period <= ch.porta_target) ch.period = ch.porta_target;
    }
    if (ch.period == ch.porta_target) ch.porta_target = 0;
}

void vibrato(Channel& ch, bool advance) {
    ch.play_period = ch.period + wave_value(ch.vibrato_wave, ch.vibrato_position) * ch.vibrato_depth * unit / 128;
    if (advance) ch.vibrato_position = static_cast<uint8_t>((ch.vibrato_position + ch.vibrato_speed) & 63);
}

void tremolo(Channel& ch) {
    ch.tremolo_delta = (wave_value(ch.tremolo_wave, ch.tremolo_position) * ch.tremolo_depth) / 64;
    ch.tremolo_position = static_cast<uint8_t>((ch.tremolo_position + ch.tremolo_speed) & 63);
}

int32_t arpeggio_period(const Channel& ch, int semitones) {
    return semitones == 0 ? ch.period : scaled(ch.period, semitone_scale[semitones]);
}

// Tick 0 of a row: the cell's note, instrument and the effects that act once.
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
    case 0xB:
        jump_to(p, cell.param, 0);
        break;
    case 0xC:
        ch.volume = clamp_volume(cell.param);
        break;
    case 0xD: {
        // The row in decimal digits; a position jump on the same row keeps its position.
        uint8_t row = static_cast<uint8_t>(x * 10 + y);
        if (row > 63) row = 0;
        jump_to(p, p.replay.jump ? p.replay.jump_position : static_cast<uint8_t>(p.replay.position + 1), row);
        break;
    }
    case 0xE:
        switch (x) {
        case 1: if (ch.period != 0) { ch.period -= y * unit; if (ch.period < period_min) ch.period = period_min; } break;
        case 2: if (ch.period != 0) { ch.period += y * unit; if (ch.period > period_max) ch.period = period_max; } break;
        case 4: ch.vibrato_wave = y; break;
        case 6:
            if (y == 0) {
                ch.loop_row = p.replay.row;
            } else {
                if (ch.loop_count == 0) ch.loop_count = y;
                else --ch.loop_count;
                if (ch.loop_count != 0) jump_to(p, p.replay.position, ch.loop_row);
            }
            break;
        case 7: ch.tremolo_wave = y; break;
        case 0xA: ch.volume = clamp_volume(ch.volume + y); break;
        case 0xB: ch.volume = clamp_volume(ch.volume - y); break;
        case 0xC: if (y == 0) ch.volume = 0; break;
        case 0xE:
            if (!p.replay.delay_set) {
                p.replay.delay_rows = y;
                p.replay.delay_set = true;
            }
            break;
        default: break;
        }
        break;
    case 0xF:
        // F00 would stop the song: it goes on instead, as it must keep looping.
        if (cell.param != 0 && cell.param < 0x20) p.replay.speed = cell.param;
        else if (cell.param >= 0x20) p.replay.tempo = cell.param;
        break;
    default:
        break;
    }
}

// Ticks after the first: the effects that act over the row.
void tick_effect(Player& p, Channel& ch) {
    const uint8_t x = ch.param >> 4, y = ch.param & 15;
    switch (ch.effect) {
    case 1:
        if (ch.period != 0) { ch.period -= ch.param * unit; if (ch.period < period_min) ch.period = period_min; }
        break;
    case 2:
        if (ch.period != 0) { ch.period += ch.param * unit; if (ch.period > period_max) ch.period = period_max; }
        break;
    case 3: tone_portamento(ch); break;
    case 5: tone_portamento(ch); volume_slide(ch, ch.param); break;
    case 6: volume_slide(ch, ch.param); break;
    case 0xA: volume_slide(ch, ch.param); break;
    case 0xE:
        switch (x) {
        case 9: if (y != 0 && p.replay.tick % y == 0) trigger(ch, 0); break;
        case 0xC: if (p.replay.tick == y) ch.volume = 0; break;
        case 0xD:
            if (p.replay.tick == y) {
                take_instrument(p, ch, ch.delayed_instrument);
                if (ch.delayed_period != 0) play_note(ch, ch.delayed_period, 0);
            }
            break;
        default: break;
        }
        break;
    default:
        break;
    }
}

// This tick's period and volume for the mixer: the arpeggio, vibrato and tremolo apply to
// the tick only. Vibrato and tremolo leave tick 0 alone.
void shape_voice(Player& p, Channel& ch) {
    ch.play_period = ch.period;
    ch.tremolo_delta = 0;
    const bool later = p.replay.tick > 0;
    switch (ch.effect) {
    case 0:
        if (ch.param != 0) {
            const int phase = p.replay.tick % 3;
            ch.play_period = arpeggio_period(ch, phase == 0 ? 0 : phase == 1 ? ch.param >> 4 : ch.param & 15);
        }
        break;
    case 4:
    case 6:
        if (later) vibrato(ch, true);
        break;
    case 7:
        if (later) tremolo(ch);
        break;
    default:
        break;
    }
}

bool in_volume_slide(const Channel& ch) { return ch.effect == 0xA || ch.effect == 5 || ch.effect == 6; }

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

// One song tick: the row's work or the slides, then what the mixer plays until the next.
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

uint32_t rate_for_divisor(uint16_t divisor) {
    const uint32_t d = divisor == 0 ? 65536u : divisor;
    return (timer_clock_hz + d / 2u) / d;
}

bool load(Player& player, ModuleBytes bytes, uint32_t size) {
    player.loaded = false;
    player.playing = false;
    player.module = Module{};
    player.replay = Replay{};
    for (uint16_t& level : player.vu_level) level = 0;
    if (bytes == nullptr) return false;

    Module& m = player.module;
    uint32_t header = 0;
    if (size >= header_31 && (same4(bytes + 1080, "M.K.") || same4(bytes + 1080, "M!K!") ||
                              same4(bytes + 1080, "FLT4") || same4(bytes + 1080, "4CHN"))) {
        m.instrument_count = 31;
        header = header_31;
    } else if (size >= header_15) {
        m.instrument_count = 15;
        header = header_15;
    } else {
        return false;
    }
    ModuleBytes records = bytes + 20;
    ModuleBytes song = records + m.instrument_count * record_size;
    m.song_length = song[0];
    m.order = song + 2;
    if (m.song_length == 0 || m.song_length > 128) return false;

    uint32_t highest = 0;
    for (int i = 0; i < 128; ++i) {
        if (m.instrument_count == 15 && m.order[i] > 63) return false;
        if (m.order[i] > highest) highest = m.order[i];
    }
    if (highest > 127) return false;
    m.pattern_count = static_cast<uint8_t>(highest + 1);
    m.patterns = bytes + header;
    uint32_t at = header + m.pattern_count * pattern_bytes;
    if (at > size) return false;

    for (int i = 0; i < m.instrument_count; ++i) {
        ModuleBytes r = records + static_cast<uint32_t>(i) * record_size;
        // The older form had no finetune, and no form has a volume above 64: anything else
        // there is not a module.
        if (r[25] > 64 || (m.instrument_count == 15 && r[24] != 0)) return false;
        Instrument& ins = m.instruments[i];
        const uint32_t length = word_at(r + 22) * 2;
        ins.data = bytes + at;
        ins.length = at + length <= size ? length : size - at;
        at += ins.length;
        ins.volume = r[25];
        ins.finetune = r[24] & 15;
        uint32_t loop_start = word_at(r + 26) * 2;
        uint32_t loop_length = word_at(r + 28) * 2;
        if (loop_start >= ins.length) loop_length = 0;
        if (loop_start + loop_length > ins.length) loop_length = ins.length - loop_start;
        if (loop_length <= 2) {
            loop_start = 0;
            loop_length = 0;
        }
        ins.loop_start = loop_start;
        ins.loop_length = loop_length;
        // A looped sample plays from its start to its loop's end, then the loop again.
        ins.end = loop_length != 0 ? loop_start + loop_length : ins.length;
    }
    player.loaded = true;
    return true;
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
