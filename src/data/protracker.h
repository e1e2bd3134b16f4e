// SPDX-License-Identifier: GPL-2.0-or-later
// The fixed layout of a ProTracker module, as the module compiler writes it and the players
// read it: a 20-byte title, 31 instrument records of 30 bytes (the older form has 15), the
// song length and restart bytes, a 128-entry order list, the four-byte signature ("M.K."
// and its kin) and the patterns, each 64 rows of 4 cells of 4 bytes.
#pragma once

#include <cstddef>

namespace protracker {

inline constexpr int channels = 4;
inline constexpr int rows = 64;
inline constexpr int instruments = 31;
inline constexpr int old_instruments = 15;  // the older form, without a signature
inline constexpr std::size_t title_size = 20;
inline constexpr std::size_t name_size = 22;
inline constexpr std::size_t instrument_record_size = 30;
inline constexpr std::size_t record_volume_offset = 25;  // within a record
inline constexpr std::size_t order_size = 128;
inline constexpr std::size_t song_length_offset = title_size + instruments * instrument_record_size;
inline constexpr std::size_t restart_offset = song_length_offset + 1;
inline constexpr std::size_t order_offset = restart_offset + 1;
inline constexpr std::size_t signature_offset = order_offset + order_size;
inline constexpr std::size_t header_size = signature_offset + 4;
inline constexpr std::size_t old_order_offset = title_size + old_instruments * instrument_record_size + 2;
inline constexpr std::size_t old_header_size = old_order_offset + order_size;
inline constexpr std::size_t cell_size = 4;
inline constexpr std::size_t row_size = channels * cell_size;
inline constexpr std::size_t pattern_size = rows * row_size;
inline constexpr unsigned char restart_byte = 0x7F;  // "wrap to position 0", as ProTracker writes it

static_assert(order_offset == 952 && header_size == 1084 && old_order_offset == 472 && old_header_size == 600);

}  // namespace protracker
