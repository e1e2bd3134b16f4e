// The ProTracker facts the module compiler builds on: the note names of its three octaves,
// their Amiga periods (finetune 0), the Paula clock that turns a period into a sample rate,
// and the fixed layout of a 31-instrument "M.K." module.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace protracker {

inline constexpr int octaves = 3;  // C-1 to B-3
inline constexpr int notes = octaves * 12;

// Periods of C-1 .. B-3 at finetune 0, as ProTracker writes them into a pattern.
inline constexpr std::array<int, notes> periods = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

// A PAL Amiga plays a sample at paula_clock / period samples a second (C-2: 8,287 Hz).
inline constexpr double paula_clock = 3546894.6;

inline constexpr int channels = 4;
inline constexpr int rows = 64;
inline constexpr int instruments = 31;
inline constexpr std::size_t title_size = 20;
inline constexpr std::size_t name_size = 22;
inline constexpr std::size_t instrument_record_size = 30;
inline constexpr std::size_t order_size = 128;
inline constexpr std::size_t song_length_offset = 950;
inline constexpr std::size_t restart_offset = 951;
inline constexpr std::size_t order_offset = 952;
inline constexpr std::size_t signature_offset = 1080;
inline constexpr std::size_t header_size = 1084;
inline constexpr std::size_t pattern_size = rows * channels * 4;
inline constexpr unsigned char restart_byte = 0x7F;  // "wrap to position 0", as ProTracker writes it
inline constexpr std::size_t max_sample_bytes = 2 * 65535;

inline constexpr std::array<std::string_view, 12> note_names = {
    "C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};

// "C-1" .. "B-3" to 0 .. 35; nothing for anything else (including "E#2", "H-1", "C-4").
inline std::optional<int> note_index(std::string_view text) {
    if (text.size() != 3 || text[2] < '1' || text[2] > '0' + octaves) return std::nullopt;
    for (std::size_t i = 0; i < note_names.size(); ++i)
        if (text.substr(0, 2) == note_names[i])
            return static_cast<int>(i) + (text[2] - '1') * 12;
    return std::nullopt;
}

inline std::string note_name(int index) {
    return std::string(note_names[static_cast<std::size_t>(index % 12)]) +
           static_cast<char>('1' + index / 12);
}

}  // namespace protracker
