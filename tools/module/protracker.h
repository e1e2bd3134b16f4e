// SPDX-License-Identifier: GPL-2.0-or-later
// The ProTracker facts the module compiler builds on: the note names of its three octaves,
// their Amiga periods (finetune 0), the Paula clock that turns a period into a sample rate;
// the file layout is the players' too, in data/protracker.h.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "data/protracker.h"

namespace protracker {

inline constexpr int octaves = 3;  // C-1 to B-3
inline constexpr int notes = octaves * 12;

// Periods of C-1 .. B-3 at finetune 0, as ProTracker writes them into a pattern.
// clang-format off
inline constexpr std::array<int, notes> periods = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};
// clang-format on

// A PAL Amiga plays a sample at paula_clock / period samples a second (C-2: 8,287 Hz).
inline constexpr double paula_clock = 3546894.6;

inline constexpr std::size_t max_sample_bytes = 2 * 65535;

inline constexpr std::array<std::string_view, 12> note_names = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                                "F#", "G-", "G#", "A-", "A#", "B-"};

// "C-1" .. "B-3" to 0 .. 35; nothing for anything else (including "E#2", "H-1", "C-4").
inline std::optional<int> note_index(std::string_view text) {
    if (text.size() != 3 || text[2] < '1' || text[2] > '0' + octaves) return std::nullopt;
    for (std::size_t i = 0; i < note_names.size(); ++i)
        if (text.substr(0, 2) == note_names[i]) return static_cast<int>(i) + (text[2] - '1') * 12;
    return std::nullopt;
}

inline std::string note_name(int index) {
    return std::string(note_names[static_cast<std::size_t>(index % 12)]) + static_cast<char>('1' + index / 12);
}

}  // namespace protracker
