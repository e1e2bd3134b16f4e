// SPDX-License-Identifier: GPL-2.0-or-later
// Plays the song through, row by row in the order ProTracker plays it, keeping what each
// channel's effects remember (its period, the note a tone portamento slides to and how
// fast, the vibrato and tremolo speed and depth), to find the effects that do nothing
// where they stand. A tracker shows them like any other effect, so the only way to hear
// that a held note is flat instead of wavering is to listen; here they fail the build.
//
// ProTracker's memory, as its replay routine keeps it:
//   - 3xx and 5xy slide to the note written beside a 3xx or 5xy; the target is used up
//     once the slide reaches it (or when the note is the one already playing);
//   - 300 and 5xy slide at the last non-zero 3xx speed of the channel;
//   - 4xy and 7xy keep x and y separately, a zero taking the last non-zero value;
//   - 1xx, 2xx, Axy and the fine E1x, E2x, EAx, EBx have no memory: zero slides by nothing.
#include <algorithm>
#include <array>
#include <string>

#include "song.h"

namespace song {
namespace {

constexpr int highest_period = 856;  // C-1
constexpr int lowest_period = 113;   // B-3

struct Channel {
    int period = 0;       // 0 before the first note
    int target = 0;       // the period a tone portamento slides to; 0 for none
    int porta_speed = 0;  // the last non-zero 3xx
    int vibrato_speed = 0, vibrato_depth = 0;
    int tremolo_speed = 0, tremolo_depth = 0;
};

std::string effect_text(const Cell& cell) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[cell.effect], digits[cell.parameter >> 4], digits[cell.parameter & 15]};
}

// Moves the period toward the target on every tick after the first.
void slide_to_target(Channel& ch, int ticks) {
    for (int t = 1; t < ticks && ch.target != 0; ++t) {
        if (ch.period < ch.target) {
            ch.period = std::min(ch.period + ch.porta_speed, ch.target);
        } else {
            ch.period = std::max(ch.period - ch.porta_speed, ch.target);
        }
        if (ch.period == ch.target) ch.target = 0;
    }
}

void check_cell(const Cell& cell, Channel& ch, int ticks, int channel, int line) {
    const int x = cell.parameter >> 4;
    const int y = cell.parameter & 15;
    const std::string where = "channel " + std::to_string(channel + 1) + ": " + effect_text(cell);
    auto fault = [&](const std::string& why) { throw Fault(line, where + " " + why); };
    const bool porta = cell.effect == 0x3 || cell.effect == 0x5;

    if (cell.note >= 0) {
        const int period = protracker::periods[static_cast<std::size_t>(cell.note)];
        if (porta && ch.period != 0) {
            ch.target = period == ch.period ? 0 : period;
        } else if (!(cell.effect == 0xE && x == 0xD && y >= ticks)) {  // a delay past the row never plays
            ch.period = period;
        }
    }

    switch (cell.effect) {
        case 0x1:
        case 0x2:
            if (cell.parameter == 0)
                fault("slides by nothing: ProTracker keeps no earlier value for a portamento up or down");
            for (int t = 1; t < ticks && ch.period != 0; ++t)
                ch.period = cell.effect == 0x1 ? std::max(ch.period - cell.parameter, lowest_period)
                                               : std::min(ch.period + cell.parameter, highest_period);
            break;
        case 0x3:
        case 0x5:
            if (cell.effect == 0x3 && cell.parameter != 0) ch.porta_speed = cell.parameter;
            if (cell.note >= 0 && ch.period == 0)
                fault("slides to a note from no note: nothing has played on this channel yet");
            if (ch.target == 0) {
                if (cell.note >= 0) fault("slides to the note that is already playing, so it does nothing");
                fault(std::string("is a tone portamento with no note to slide to (the target is the note "
                                  "beside a 3xx or 5xy, used up once reached), so it does nothing") +
                      (cell.effect == 0x3 ? "; vibrato is 4xy" : "; a volume slide alone is Axy"));
            }
            if (ch.porta_speed == 0) fault("slides at speed 0: no 3xx on this channel has given the speed yet");
            slide_to_target(ch, ticks);
            break;
        case 0x4:
        case 0x6:
            if (cell.effect == 0x4) {
                if (x) ch.vibrato_speed = x;
                if (y) ch.vibrato_depth = y;
            }
            if (ch.vibrato_speed == 0 || ch.vibrato_depth == 0)
                fault(std::string("is a vibrato with no ") + (ch.vibrato_speed == 0 ? "speed" : "depth") +
                      ": no earlier 4xy on this channel gave one, so the note does not move" +
                      (cell.effect == 0x6 ? "; a volume slide alone is Axy" : ""));
            break;
        case 0x7:
            if (x) ch.tremolo_speed = x;
            if (y) ch.tremolo_depth = y;
            if (ch.tremolo_speed == 0 || ch.tremolo_depth == 0)
                fault(std::string("is a tremolo with no ") + (ch.tremolo_speed == 0 ? "speed" : "depth") +
                      ": no earlier 7xy on this channel gave one, so the level does not move");
            break;
        case 0xA:
            if (cell.parameter == 0) fault("slides the volume by nothing: ProTracker keeps no earlier value for Axy");
            break;
        case 0xE:
            if (y == 0 && (x == 0x1 || x == 0x2 || x == 0xA || x == 0xB))
                fault("is a fine slide by nothing: ProTracker keeps no earlier value for it");
            if (y == 0 && x == 0x9) fault("retriggers every 0 ticks, which ProTracker plays as nothing");
            if (y == 0 && x == 0xD) fault("delays the note by 0 ticks: write the note without it");
            if (y == 0 && x == 0xE) fault("delays the pattern by 0 rows: it does nothing");
            if (x == 0x1 && ch.period != 0) ch.period = std::max(ch.period - y, lowest_period);
            if (x == 0x2 && ch.period != 0) ch.period = std::min(ch.period + y, highest_period);
            break;
        default: break;
    }
}

}  // namespace

void check_effects(const Song& song) {
    std::array<Channel, protracker::channels> channels{};
    walk(song, [&](const Row& row, int ticks) {
        for (std::size_t c = 0; c < channels.size(); ++c)
            check_cell(row.cells[c], channels[c], ticks, static_cast<int>(c), row.line);
    });
}

}  // namespace song
