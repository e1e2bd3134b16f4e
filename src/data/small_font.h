// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller's compiled-in data: the small font and the scroller text.
// Generated at build time by tools/scroller_assets from assets/small_font.txt and
// assets/scroller_text.txt.
#pragma once

#include <array>
#include <cstdint>

namespace data {

inline constexpr int small_glyph_count = 43;
inline constexpr int small_glyph_bytes = 64;  // 8 rows of 8, set pixels 16, clear 0

extern const std::array<std::uint8_t, small_glyph_count * small_glyph_bytes> small_font;

// 216 glyph indices 0..42, then the end marker 50.
extern const std::array<std::uint8_t, 217> scroller_text;

}  // namespace data
