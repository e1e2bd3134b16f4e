// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a module: the header's instrument records, song length and order list, where the
// patterns and each instrument's sample bytes lie, and what is not a module at all. Nothing
// is copied: the player points into the caller's bytes.
#include "sound/modplayer/modplayer.h"
#include "sound/modplayer/pattern.h"

namespace sound::modplayer {

namespace {

constexpr uint32_t header_31 = 1084;  // title, 31 records, length, restart, order, signature
constexpr uint32_t header_15 = 600;   // title, 15 records, length, restart, order
constexpr uint32_t record_size = 30;

uint32_t word_at(ModuleBytes p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool same4(ModuleBytes p, const char* s) {
    return p[0] == static_cast<uint8_t>(s[0]) && p[1] == static_cast<uint8_t>(s[1]) &&
           p[2] == static_cast<uint8_t>(s[2]) && p[3] == static_cast<uint8_t>(s[3]);
}

}  // namespace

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
        // Only the part of a loop inside the sample loops; a record or a file cut short can
        // leave none of it there.
        if (loop_start >= ins.length) loop_length = 0;
        else if (loop_start + loop_length > ins.length) loop_length = ins.length - loop_start;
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

}  // namespace sound::modplayer
