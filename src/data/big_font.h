// SPDX-License-Identifier: GPL-2.0-or-later
// The text writer's compiled-in data: the big font and the writer script.
// Both are generated at build time by tools/writer_assets from assets/big_font.txt and
// assets/writer_script.txt; the generator checks every limit the writer relies on.
#pragma once

#include <array>
#include <cstdint>

namespace data {

inline constexpr int big_glyph_count = 46;
inline constexpr int big_glyph_size = 18;  // pixels across and down
inline constexpr int big_glyph_bytes = big_glyph_size * big_glyph_size;

// 46 glyphs of 18 x 18 palette indices (0, 51..55, 56..80), top row first.
extern const std::array<std::uint8_t, big_glyph_count * big_glyph_bytes> big_font;

// The writer script's control codes; every other byte is a glyph index. The writer reads
// them and tools/writer_assets writes them.
inline constexpr std::uint8_t code_new_line = 50;    // the pen to the next line's start
inline constexpr std::uint8_t code_page_end = 51;    // fade and wipe the page, then the next
inline constexpr std::uint8_t code_pause = 52;       // a longer wait before the next byte
inline constexpr std::uint8_t code_script_end = 53;  // as a page end, then from the start

// Glyph indices 0..45 and the control codes; the last byte is the only code_script_end.
extern const std::array<std::uint8_t, 746> writer_script;

}  // namespace data
