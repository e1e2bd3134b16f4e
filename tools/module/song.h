// SPDX-License-Identifier: GPL-2.0-or-later
// The song as the module compiler holds it between reading assets/song.txt and writing the
// module: header, instruments with their synth recipes, order list and patterns, each piece
// remembering its line in the text so that a fault can be reported where it was written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "asset_text.h"
#include "protracker.h"

namespace song {

// A fault in the text: reported as FILE:LINE: message.
struct Fault : std::runtime_error {
    int line;
    Fault(int at, const std::string& message) : std::runtime_error(message), line(at) {}
};

// One synth parameter as written: "cycle=64", "cutoff=0.9..0.3", "tune=C-2".
struct Parameter {
    std::string text;
    bool used = false;  // so that a misspelt parameter is reported rather than ignored
};

struct Instrument {
    int number = 0;  // 1..31
    std::string name;
    int volume = 64;
    std::string synth;  // recipe kind: saw, pulse, triangle, sine, kick, snare, hihat
    std::map<std::string, Parameter> parameters;
    int line = 0;
};

struct Cell {
    int note = -1;       // 0..35 (C-1..B-3), or -1 for none
    int instrument = 0;  // 0 for none
    int effect = 0;      // 0x0..0xF
    int parameter = 0;   // 0x00..0xFF
};

struct Row {
    std::array<Cell, protracker::channels> cells{};
    int line = 0;
};

struct Pattern {
    int number = 0;
    std::vector<Row> rows;
    int line = 0;
    std::string title;  // the comment line just above "pattern NN", if any: what the section is
};

struct Song {
    std::string title;
    int speed = 0;
    int tempo = 0;
    int header_line = 0;                  // the title line, for faults of the song as a whole
    std::vector<Instrument> instruments;  // in order of number
    std::vector<int> order;
    int order_line = 0;
    std::vector<Pattern> patterns;  // pattern i has number i
};

// Reads the whole text, its lines as they stand in the file, and checks everything a module
// needs: notes, instruments, effects, 64 rows a pattern, an order list of existing patterns,
// speed and tempo on the first row.
Song parse(const std::vector<asset_text::Line>& lines);

// A synthesised 8-bit signed sample with its loop, in bytes (even values throughout).
struct Sample {
    std::vector<std::int8_t> data;
    std::size_t loop_start = 0;
    std::size_t loop_length = 2;  // one word: no loop, as ProTracker marks a one-shot
};

// Builds the sample of an instrument from its recipe; faults point at the instrument line.
Sample synthesise(Instrument& instrument);

// How long the song plays before it is back at position 0, row 0.
struct Timing {
    long rows = 0;
    double seconds = 0;
};

// Walks the song as ProTracker plays it (speed, tempo, jumps, breaks, pattern delays).
// A song that never comes back to position 0, row 0 is a fault. `visit`, if given, sees
// every row in the order it plays, with the ticks it lasts (speed times any pattern delay).
Timing walk(const Song& song, const std::function<void(const Row&, int ticks)>& visit = {});

// Effects that ProTracker plays as nothing where they stand, found by playing the song
// through: a tone portamento with no note to slide to, a slide or vibrato of zero with no
// earlier value to fall back on. Each is a fault at its row.
void check_effects(const Song& song);

// The module bytes: header, order list, "M.K.", patterns, then the samples.
std::vector<std::uint8_t> build_module(const Song& song, const std::vector<Sample>& samples);

// A song text read and made ready to write: parsed, its instruments synthesised, and timed
// by playing it through. Throws as parse does.
struct Prepared {
    Song song;
    std::vector<Sample> samples;
    Timing timing;
};
Prepared prepare(const std::vector<asset_text::Line>& lines);

}  // namespace song
