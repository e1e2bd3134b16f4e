// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller's three operations. A band pixel's shade index s = 8..30 fixes its screen
// row, its colour and its rightward bulge whatever the column, so the renderer keeps one
// small table of rows per band kind and spends a pixel on a load, a mask and a store.
#include "effects/scroller.h"

#include <algorithm>

#include "data/scroller_tables.h"
#include "machine/pc.h"

namespace effects {

Scroller scroller;

namespace {

constexpr std::size_t row_bytes = 320;
constexpr std::size_t feed_column = 318;
constexpr int first_shade = 8;  // shade indices below 8 are not drawn
constexpr int last_shade = 30;

// What shade index s draws: where on the screen (row offset plus bulge, before the column
// is added) and in which colour.
struct ShadeRow {
    std::uint16_t offset;
    std::uint8_t colour;
};
using ShadeRows = std::array<ShadeRow, last_shade + 1>;

// Text row t of column x has shade index p(x) + 2 + t in bands 1 and 3, drawn top down from
// row 150 + p(x), so index s lands on row 148 + s. Band 2 starts text row 7 at row 180 - p(x)
// and goes up the text as it goes down the screen: text row t has index p(x) + 1 + t and
// index s lands on row 188 - s.
constexpr ShadeRows make_shade_rows(bool middle) {
    ShadeRows t{};
    for (std::size_t s = first_shade; s < t.size(); ++s) {
        const int row = middle ? 188 - static_cast<int>(s) : 148 + static_cast<int>(s);
        t[s].offset = static_cast<std::uint16_t>(row * 320 + data::bulge_shift[s]);
        t[s].colour = (middle ? data::middle_shade : data::outer_shade)[s];
    }
    return t;
}
constexpr ShadeRows outer_rows = make_shade_rows(false);
constexpr ShadeRows middle_rows = make_shade_rows(true);

// The rows agree with the column tables the bands are defined by.
static_assert(outer_rows[8].offset == data::outer_row_offset[0] + 320 * 1 + data::bulge_shift[8]);  // p = 5, text row 1
static_assert(middle_rows[30].offset == data::middle_row_offset[188] + data::bulge_shift[30]);  // p = 22, text row 7

struct Band {
    int first_column;  // a multiple of 4
    int last_column;
    const ShadeRows* rows;
    int shade_of_text_row0;  // text row t of column x has shade index p(x) + this + t
};

// Band 2's right edge bulges into band 3's first columns, so the order of the bands decides
// those pixels.
constexpr std::array<Band, 3> bands = {{
    {0, 89, &outer_rows, 2},
    {100, 219, &middle_rows, 1},
    {220, 316, &outer_rows, 2},
}};
static_assert(bands[0].first_column % 4 == 0 && bands[1].first_column % 4 == 0 && bands[2].first_column % 4 == 0);

// Four neighbouring columns share their phase p(x) = (x / 4 + 5) mod 30, so they share their
// shade range, rows and colours too: a band is drawn four columns at a time, row by row,
// each row four consecutive buffer bytes onto four consecutive screen bytes. Within a band
// no two pixels share a position (a position's row fixes s, and s the bulge), so this order
// gives the same picture as a column at a time.
//
// One such group, `width` columns from column x on. The width is a constant so that the
// pixels of a row come out as straight code; only a band's last group is narrower than 4.
template <int width>
void draw_group(const ShadeRows& rows, int row0, int x) {
    const int first = data::column_phase[static_cast<std::size_t>(x)] + row0;  // text row 0
    // Text rows 0..7 have shade indices first..first + 7; those outside 8..30 are not drawn.
    const int low = std::max(first_shade, first);
    const int high = std::min(last_shade, first + 7);
    const std::uint8_t* src = scroller.buffer.data() + (low - first) * static_cast<int>(row_bytes) + x;
    for (int s = low; s <= high; ++s, src += row_bytes) {
        const ShadeRow r = rows[static_cast<std::size_t>(s)];
        const auto dest = static_cast<std::uint16_t>(r.offset + x);
        // A set text pixel takes the row's colour, a clear one black.
#pragma GCC unroll 4
        for (int i = 0; i < width; ++i) {
            const auto set_mask = static_cast<std::uint8_t>(0u - (src[i] != 0 ? 1u : 0u));
            machine::fb_write(static_cast<std::uint16_t>(dest + i), static_cast<std::uint8_t>(r.colour & set_mask));
        }
    }
}

void draw_band(const Band& band) {
    const ShadeRows& rows = *band.rows;
    const int row0 = band.shade_of_text_row0;
    const int last_column = band.last_column;
    for (int x = band.first_column; x <= last_column; x += 4) {
        switch (last_column - x) {
            case 0: draw_group<1>(rows, row0, x); break;
            case 1: draw_group<2>(rows, row0, x); break;
            case 2: draw_group<3>(rows, row0, x); break;
            default: draw_group<4>(rows, row0, x); break;
        }
    }
}

}  // namespace

void feed_scroll_column() {
    Scroller& sc = scroller;
    const std::size_t glyph = sc.text[sc.scroll_text_pos];
    const std::uint8_t* src = sc.font + glyph * data::small_glyph_bytes + sc.font_column;
    for (std::size_t y = 0; y < 8; ++y) sc.buffer[y * row_bytes + feed_column] = src[y * 8];
    if (++sc.font_column == 8) {
        sc.font_column = 0;
        ++sc.scroll_text_pos;
        if (sc.text[sc.scroll_text_pos] == scroll_text_end) sc.scroll_text_pos = 0;
    }
}

void shift_scroll_buffer() {
    // One block move; the last byte keeps what it held (nothing reads it).
    std::copy(scroller.buffer.begin() + 1, scroller.buffer.end(), scroller.buffer.begin());
}

void draw_scroller() {
    for (const Band& band : bands) draw_band(band);
}

void run_scroller() {
    feed_scroll_column();
    shift_scroll_buffer();
    draw_scroller();
}

}  // namespace effects
