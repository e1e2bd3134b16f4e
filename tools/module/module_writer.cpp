// SPDX-License-Identifier: GPL-2.0-or-later
// Lays the song out as a 31-instrument "M.K." ProTracker module (big-endian words, lengths
// and loops in words), and walks its rows the way ProTracker plays them to find how long
// it runs before it starts again.
#include <set>
#include <string>
#include <utility>

#include "song.h"

namespace song {
namespace {

// The high byte goes first, and a value above 65535 would lose its upper bits. Sample lengths fit
// because they are stored in words: 65535 words stand for 131070 bytes.
void put_word(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Writes no terminator and no padding: the zeros already in the buffer fill the rest of the field.
// The length is not checked here, so it rests on the limits quoted_text sets for the title and the
// instrument names.
void put_text(std::vector<std::uint8_t>& out, std::size_t at, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) out[at + i] = static_cast<std::uint8_t>(text[i]);
}

}  // namespace

// Needs a song as parse leaves it, with pattern i numbered i, and samples[i] made from
// song.instruments[i].
std::vector<std::uint8_t> build_module(const Song& song, const std::vector<Sample>& samples) {
    using namespace protracker;
    // Starting from zeros means that rests, unused instrument slots and the tail of the order list
    // need no writing. The samples are appended after this fixed part.
    std::vector<std::uint8_t> out(header_size + pattern_size * song.patterns.size(), 0);
    put_text(out, 0, song.title);

    for (int number = 1; number <= instruments; ++number) {
        const std::size_t at = title_size + instrument_record_size * static_cast<std::size_t>(number - 1);
        put_word(out, at + 28, 1);  // an empty slot still has the one-word repeat
        for (std::size_t i = 0; i < song.instruments.size(); ++i) {
            const Instrument& in = song.instruments[i];
            if (in.number != number) continue;
            const Sample& s = samples[i];
            put_text(out, at, in.name);
            put_word(out, at + 22, s.data.size() / 2);
            out[at + 24] = 0;  // finetune
            out[at + 25] = static_cast<std::uint8_t>(in.volume);
            put_word(out, at + 26, s.loop_start / 2);
            put_word(out, at + 28, s.loop_length / 2);
        }
    }

    out[song_length_offset] = static_cast<std::uint8_t>(song.order.size());
    out[restart_offset] = restart_byte;
    for (std::size_t i = 0; i < song.order.size(); ++i)
        out[order_offset + i] = static_cast<std::uint8_t>(song.order[i]);
    put_text(out, signature_offset, "M.K.");

    for (const Pattern& p : song.patterns)
        for (std::size_t r = 0; r < p.rows.size(); ++r)
            for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
                const Cell& cell = p.rows[r].cells[c];
                const int period = cell.note < 0 ? 0 : periods[static_cast<std::size_t>(cell.note)];
                // Each cell takes 4 bytes, so row 2, channel index 3 lies (2 * 4 + 3) * 4 = 44
                // bytes into its pattern.
                const std::size_t at = header_size + pattern_size * static_cast<std::size_t>(p.number) +
                                       (r * static_cast<std::size_t>(channels) + c) * 4;
                // The instrument number is split around the 12-bit period. Instrument 26 (0x1A)
                // playing C-2 (period 428, 0x1AC) with C20 gives the bytes 11 AC AC 20.
                out[at] = static_cast<std::uint8_t>((cell.instrument & 0xF0) | (period >> 8));
                out[at + 1] = static_cast<std::uint8_t>(period & 0xFF);
                out[at + 2] = static_cast<std::uint8_t>(((cell.instrument & 0x0F) << 4) | cell.effect);
                out[at + 3] = static_cast<std::uint8_t>(cell.parameter);
            }

    // The header holds no sample offsets: a player finds each sample by adding up the lengths
    // before it, so the data must follow in order of instrument number, as check_song sorted it.
    for (const Sample& s : samples)
        for (std::int8_t v : s.data) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Timing walk(const Song& song, const std::function<void(const Row&, int ticks)>& visit) {
    const int positions = static_cast<int>(song.order.size());
    std::set<std::pair<int, int>> visited;
    int position = 0, row = 0;
    int speed = 6, tempo = 125;  // ProTracker's values before the first row sets its own
    Timing timing;
    for (;;) {
        // There are finitely many pairs of position and row, so the walk must meet one again and
        // end. Returning before the row is counted keeps the timing to exactly one pass.
        if (!visited.insert({position, row}).second) {
            if (position == 0 && row == 0) return timing;
            throw Fault(song.order_line, "the song comes back to position " + std::to_string(position) + ", row " +
                                             std::to_string(row) +
                                             " instead of position 0: it must start again from the top");
        }
        const Pattern& pattern =
            song.patterns[static_cast<std::size_t>(song.order[static_cast<std::size_t>(position)])];
        const Row& current = pattern.rows[static_cast<std::size_t>(row)];
        int jump = -1, break_row = -1, delay = 0;
        for (const Cell& cell : current.cells) {
            // Effects are read before the row is timed, so a new speed or tempo already counts for
            // its own row. When two channels set the same thing, the higher channel wins.
            if (cell.effect == 0xF) (cell.parameter < 0x20 ? speed : tempo) = cell.parameter;
            if (cell.effect == 0xB) jump = cell.parameter;
            if (cell.effect == 0xD) break_row = (cell.parameter >> 4) * 10 + (cell.parameter & 15);
            if (cell.effect == 0xE && (cell.parameter >> 4) == 0xE) delay = cell.parameter & 15;
        }
        // A tick lasts 2.5 / tempo seconds (125 gives the 50 Hz of a PAL vertical blank).
        timing.seconds += speed * (1 + delay) * 2.5 / tempo;
        ++timing.rows;
        // The visitor gets the ticks with the delay included: speed 6 with EE2 gives 6 * 3 = 18.
        if (visit) visit(current, speed * (1 + delay));
        if (jump >= 0 || break_row >= 0) {
            // Bxx and Dxx on one row combine: B02 with D16 goes to position 2, row 16. Dxx alone
            // goes to the next position, Bxx alone to row 0.
            position = jump >= 0 ? jump : position + 1;
            row = break_row >= 0 ? break_row : 0;
        } else if (++row == protracker::rows) {
            row = 0;
            ++position;
        }
        if (position >= positions) position = 0;  // restart byte 0x7F: wrap to the top
    }
}

Prepared prepare(const std::vector<asset_text::Line>& lines) {
    Prepared p{parse(lines), {}, {}};
    // Samples are pushed in instrument order, which is the pairing by index that build_module
    // relies on.
    for (Instrument& instrument : p.song.instruments) p.samples.push_back(synthesise(instrument));
    p.timing = walk(p.song);
    return p;
}

}  // namespace song
