// SPDX-License-Identifier: GPL-2.0-or-later
// Reading and shading the big font.
//
// A drawing says only where the letter's stroke is ('#'), where the cell is empty ('.')
// and where it must stay black whatever happens ('-'). The shading is derived here, so
// that every glyph gets the same look and a letter is redrawn by editing a few '#'s:
// - stroke: a vertical gradient of the text colours, bright yellow (56) at the top of the
//   letter row to dark orange (78) at the baseline, with a dark rim (79, 80) along the
//   stroke's lower and right outline;
// - empty pixels next to the stroke (the eight neighbours): black, a one-pixel gap that
//   keeps the letter apart from its lit background;
// - the rest of the cell: the flash colours 51..55 in diagonal bands one colour per 3.6
//   pixels, five bands every 18 pixels. The bands depend only on the position in the cell
//   and glyphs sit side by side 18 pixels apart, so the bands run on from glyph to glyph
//   and the flash, lighting 51, 52, ... 55 in turn, sweeps a light across the whole line.
#include "big_font.h"

#include <map>

namespace writer_assets {

namespace {

enum class Pixel { stroke, empty, black };

using Drawing = std::array<Pixel, glyph_pixels>;

constexpr std::size_t at(int x, int y) { return static_cast<std::size_t>(y * glyph_size + x); }

// The letters stand on rows 2..15 of the cell; the gradient spans exactly those rows and
// holds its end colours above and below them (descenders of ',' and the like).
constexpr int letter_top = 2;
constexpr int letter_bottom = 15;
constexpr int gradient_first = 56;
constexpr int gradient_last = 78;

std::uint8_t gradient(int y) {
    const int clamped = y < letter_top ? letter_top : (y > letter_bottom ? letter_bottom : y);
    const int span = letter_bottom - letter_top;
    const int c = gradient_first + ((clamped - letter_top) * (gradient_last - gradient_first) + span / 2) / span;
    return static_cast<std::uint8_t>(c);
}

std::uint8_t flash_band(int x, int y) {
    return static_cast<std::uint8_t>(colour_flash_first + ((x + y) * 5 / glyph_size) % 5);
}

std::array<std::uint8_t, glyph_pixels> shade(const Drawing& d) {
    auto stroke = [&d](int x, int y) {
        return x >= 0 && y >= 0 && x < glyph_size && y < glyph_size && d[at(x, y)] == Pixel::stroke;
    };
    std::array<std::uint8_t, glyph_pixels> out{};
    for (int y = 0; y < glyph_size; ++y) {
        for (int x = 0; x < glyph_size; ++x) {
            std::uint8_t& p = out[at(x, y)];
            switch (d[at(x, y)]) {
                case Pixel::black: p = colour_black; break;
                case Pixel::stroke:
                    // The rim is the lower and right outline, as if lit from the top left: 80
                    // where the stroke has nothing below it, 79 on its right edge.
                    if (!stroke(x, y + 1)) p = colour_text_last;
                    else if (!stroke(x + 1, y) || !stroke(x + 1, y + 1))
                        p = static_cast<std::uint8_t>(colour_text_last - 1);
                    else p = gradient(y);
                    break;
                case Pixel::empty: {
                    bool near = false;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) near = near || stroke(x + dx, y + dy);
                    p = near ? colour_black : flash_band(x, y);
                    break;
                }
            }
        }
    }
    return out;
}

constexpr std::u32string_view legend = U"# stroke, . empty, - black";

}  // namespace

std::optional<std::uint8_t> BigFont::index_of(char32_t c) const {
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        if (glyphs[i].character == c) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

BigFont read_big_font(const std::string& path) {
    const std::vector<TextLine> lines = read_text_lines(path);
    BigFont font;
    std::map<char32_t, int> seen;  // character -> header line
    std::size_t i = 0;
    while (i < lines.size()) {
        const TextLine& header = lines[i++];
        if (header.text.empty() || header.text[0] == U';') continue;
        if (header.text.size() != 3 || header.text[0] != U'[' || header.text[2] != U']')
            fail(path, header.number, "expected a glyph header such as [A], found \"" + utf8(header.text) + "\"");
        const char32_t c = header.text[1];
        if (font.glyphs.size() == static_cast<std::size_t>(glyph_count))
            fail(path, header.number,
                 "glyph " + describe(c) + " is one too many: the font holds " + std::to_string(glyph_count));
        if (const auto prev = seen.find(c); prev != seen.end())
            fail(path, header.number,
                 "character " + describe(c) + " already has a glyph (line " + std::to_string(prev->second) + ")");
        seen.emplace(c, header.number);

        Drawing d{};
        for (int y = 0; y < glyph_size; ++y) {
            if (i == lines.size())
                fail(path, lines.back().number,
                     "glyph " + describe(c) + " ends after " + std::to_string(y) + " rows; it needs " +
                         std::to_string(glyph_size));
            const TextLine& row = lines[i];
            const bool is_row = !row.text.empty() && row.text[0] != U';' && row.text[0] != U'[';
            if (!is_row)
                fail(path, row.number,
                     "glyph " + describe(c) + " ends after " + std::to_string(y) + " rows; it needs " +
                         std::to_string(glyph_size));
            if (row.text.size() != static_cast<std::size_t>(glyph_size))
                fail(path, row.number,
                     "row " + std::to_string(y + 1) + " of glyph " + describe(c) + " is " +
                         std::to_string(row.text.size()) + " pixels wide; it needs " + std::to_string(glyph_size));
            for (int x = 0; x < glyph_size; ++x) {
                const char32_t p = row.text[static_cast<std::size_t>(x)];
                Pixel& px = d[at(x, y)];
                if (p == U'#') px = Pixel::stroke;
                else if (p == U'.') px = Pixel::empty;
                else if (p == U'-') px = Pixel::black;
                else
                    fail(path, row.number,
                         "unknown pixel " + describe(p) + " in column " + std::to_string(x + 1) +
                             " (legend: " + utf8(std::u32string(legend)) + ")");
            }
            ++i;
        }

        Glyph g{c, header.number, shade(d)};
        bool has_stroke = false;
        bool lit[5] = {};
        for (std::uint8_t p : g.pixels) {
            has_stroke = has_stroke || p >= colour_text_first;
            if (p >= colour_flash_first && p <= colour_flash_last) lit[p - colour_flash_first] = true;
        }
        if (c == U' ') {
            // Spaces stay black when the background flashes, and pad every text line.
            for (std::uint8_t p : g.pixels)
                if (p != colour_black)
                    fail(path, header.number, "the blank glyph [ ] must be all black: draw it with -");
        } else {
            if (!has_stroke) fail(path, header.number, "glyph " + describe(c) + " has no stroke");
            int bands = 0;
            for (bool b : lit) bands += b ? 1 : 0;
            if (bands != 5)
                fail(path, header.number,
                     "the background of glyph " + describe(c) + " shows " + std::to_string(bands) +
                         " of the 5 flash colours; leave the cell's border empty");
        }
        font.glyphs.push_back(g);
    }
    const int last = lines.empty() ? 1 : lines.back().number;
    if (font.glyphs.size() != static_cast<std::size_t>(glyph_count))
        fail(path, last,
             "the font holds " + std::to_string(font.glyphs.size()) + (font.glyphs.size() == 1 ? " glyph" : " glyphs") +
                 "; it needs " + std::to_string(glyph_count));
    if (!font.index_of(U' ')) fail(path, last, "the font has no blank glyph [ ]");
    return font;
}

}  // namespace writer_assets
