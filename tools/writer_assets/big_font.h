// SPDX-License-Identifier: GPL-2.0-or-later
// The big font: 46 glyphs of 18 x 18 pixels drawn as ASCII art in assets/big_font.txt,
// shaded here into the palette indices the text writer copies to the screen.
#pragma once

#include "asset_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace writer_assets {

using asset_text::describe;
using asset_text::fail;
using asset_text::Fault;
using asset_text::read_text_lines;
using asset_text::TextLine;
using asset_text::utf8;

inline constexpr int glyph_count = 46;
inline constexpr int glyph_size = 18;
inline constexpr int glyph_pixels = glyph_size * glyph_size;

// Palette indices a glyph may hold.
inline constexpr std::uint8_t colour_black = 0;
inline constexpr std::uint8_t colour_flash_first = 51;  // 51..55: lit by the music flash
inline constexpr std::uint8_t colour_flash_last = 55;
inline constexpr std::uint8_t colour_text_first = 56;  // 56..80: the letter shading
inline constexpr std::uint8_t colour_text_last = 80;

struct Glyph {
    char32_t character = 0;
    int line = 0;  // line of the glyph's header in the font file
    std::array<std::uint8_t, glyph_pixels> pixels{};
};

struct BigFont {
    std::vector<Glyph> glyphs;  // in file order: the glyph index is the position here

    std::optional<std::uint8_t> index_of(char32_t c) const;
};

// Reads and shades the font; any fault in the drawings throws a Fault with its line.
BigFont read_big_font(const std::string& path);

}  // namespace writer_assets
