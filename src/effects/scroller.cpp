// The scroller's three operations. Everything the renderer needs per pixel is in a table:
// the column's top row offset and phase, the row's colour and rightward bulge, so a pixel
// costs additions only.
#include "effects/scroller.h"

#include <algorithm>

#include "data/scroller_tables.h"
#include "machine/pc.h"

namespace effects {

Scroller scroller;

namespace {

constexpr std::size_t row_bytes = 320;
constexpr std::size_t feed_column = 318;

struct Band {
    int first_column;
    int last_column;
    bool middle;  // band 2: middle_row_offset, upside down, blue
};

// Bands 1 and 3 walk the buffer column top down, band 2 bottom up; both go down the screen.
void draw_band(const Band& band) {
    const auto& row_offset = band.middle ? data::middle_row_offset : data::outer_row_offset;
    const auto& shade = band.middle ? data::middle_shade : data::outer_shade;
    for (int x = band.first_column; x <= band.last_column; ++x) {
        const auto ux = static_cast<std::size_t>(x);
        const int p = data::column_phase[ux];
        auto dest = static_cast<std::uint16_t>(row_offset[ux] + x);
        std::size_t src = band.middle ? 7 * row_bytes + ux : ux;
        int s = band.middle ? p + 8 : p + 2;
        for (int r = 0; r < 8; ++r) {
            if (s >= 8 && s <= 30) {
                const auto us = static_cast<std::size_t>(s);
                const std::uint8_t colour = scroller.buffer[src] != 0 ? shade[us] : 0;
                machine::fb_write(static_cast<std::uint16_t>(dest + data::bulge_shift[us]), colour);
            }
            dest = static_cast<std::uint16_t>(dest + 320);
            if (band.middle) {
                src -= row_bytes;
                --s;
            } else {
                src += row_bytes;
                ++s;
            }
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
    draw_band({0, 89, false});
    draw_band({100, 219, true});
    draw_band({220, 316, false});
}

void run_scroller() {
    feed_scroll_column();
    shift_scroll_buffer();
    draw_scroller();
}

}  // namespace effects
