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

// Glyph indices 0..45 and the control codes 50..53; the last byte is the only 53.
extern const std::array<std::uint8_t, 746> writer_script;

}  // namespace data
