// SPDX-License-Identifier: GPL-2.0-or-later
// Scaling the picture into the window's surface here, sharp or nearest-neighbour, drawing
// again only what changed.
#include "host/window/presenter.h"

#include <SDL.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/screen/text_render.h"
#include "host/window/screenshot.h"

namespace host {

namespace {

// The scaling along one axis: which source pixels each output pixel shows, and for each
// source pixel 0..in_size the first output pixel that shows it or one after it (`lo`,
// counting a blended neighbour) and the first that shows only ones after it (`hi`; both
// out_size at the end). Source pixels [a, b) then make output pixels [lo[a], hi[b]).
void make_axis(Scaling scaling, int out_size, int in_size, SharpAxis& axis, std::vector<int>& lo,
               std::vector<int>& hi) {
    if (scaling == Scaling::sharp) {
        sharp_axis(out_size, in_size, axis);
    } else {
        axis.first.resize(static_cast<std::size_t>(out_size));
        axis.weight.assign(static_cast<std::size_t>(out_size), 0);
        for (int o = 0; o < out_size; ++o)
            axis.first[static_cast<std::size_t>(o)] = nearest_source(o, out_size, in_size);
    }
    const auto n = static_cast<std::size_t>(in_size) + 1;
    lo.assign(n, out_size);
    hi.assign(n, out_size);
    for (int o = out_size - 1; o >= 0; --o) {
        const auto a = static_cast<std::size_t>(axis.first[static_cast<std::size_t>(o)]);
        const std::size_t last = a + (axis.weight[static_cast<std::size_t>(o)] != 0 ? 1 : 0);
        lo[last] = o;
        hi[a] = o;
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        lo[i] = std::min(lo[i], lo[i + 1]);
        hi[i] = std::min(hi[i], hi[i + 1]);
    }
}

}  // namespace

// Nearest-neighbour through the palette, only where the picture changed: the runs of each
// source row that differ from what was drawn, or whose colour changed (a gap of a few
// unchanged pixels does not split a run). The show moves single star pixels and the flash
// lights one glyph background colour, so most frames touch a small part of the window.
// Each run is a rectangle, merged with the one above it when they line up (the scroller's
// rows, the writer's glyph columns), and the rectangles then go out as bands of the rows
// that changed.
// Output pixels [ox0, ox1) of one row of the 4:3 area (`out` is its left edge), from the
// source row `src` (and the one below it by `wy` / 256).
void WindowPresenter::draw_span(std::uint32_t* out, int ox0, int ox1, const std::uint8_t* src, std::uint32_t wy,
                                std::size_t row_len, const std::array<std::uint32_t, 256>& lut) const {
    const int* first = map_x_.first.data();
    const std::uint16_t* weight = map_x_.weight.data();
    if (wy == 0) {
        for (int ox = ox0; ox < ox1; ++ox) {
            const int ax = first[ox];
            const std::uint32_t c = lut[src[ax]];
            out[ox] = weight[ox] == 0 ? c : blend_pixel(c, lut[src[ax + 1]], weight[ox]);
        }
        return;
    }
    const std::uint8_t* below = src + row_len;
    for (int ox = ox0; ox < ox1; ++ox) {
        const int ax = first[ox];
        std::uint32_t c = lut[src[ax]], d = lut[below[ax]];
        if (weight[ox] != 0) {
            c = blend_pixel(c, lut[src[ax + 1]], weight[ox]);
            d = blend_pixel(d, lut[below[ax + 1]], weight[ox]);
        }
        out[ox] = blend_pixel(c, d, wy);
    }
}

namespace {

// out[i] = a[i] blended with b[i] by w / 256, as blend_pixel does it, four pixels at a time
// where the processor has SSE2 (every x86-64 does).
void blend_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, int n, std::uint32_t w) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i wb = _mm_set1_epi16(static_cast<short>(w)), wa = _mm_set1_epi16(static_cast<short>(256 - w));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const auto half = [&](__m128i x, __m128i y) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(x, wa), _mm_mullo_epi16(y, wb)), 8);
        };
        const __m128i lo = half(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        const __m128i hi = half(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) out[i] = blend_pixel(a[i], b[i], w);
}

// changed[x] is not 0 where now[x] differs from before[x] or is one of the `count` colours
// in `colours`, sixteen pixels at a time where the processor has SSE2.
void mark_changed(const std::uint8_t* now, const std::uint8_t* before, std::size_t n, const std::uint8_t* colours,
                  std::size_t count, std::uint8_t* changed) {
    std::size_t x = 0;
#if defined(__SSE2__)
    __m128i wanted[4];
    for (std::size_t i = 0; i < count && i < 4; ++i) wanted[i] = _mm_set1_epi8(static_cast<char>(colours[i]));
    const __m128i ones = _mm_set1_epi8(-1);
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + x));
        __m128i c = _mm_xor_si128(_mm_cmpeq_epi8(a, b), ones);
        for (std::size_t i = 0; i < count && i < 4; ++i) c = _mm_or_si128(c, _mm_cmpeq_epi8(a, wanted[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(changed + x), c);
    }
#endif
    for (; x < n; ++x) {
        bool c = now[x] != before[x];
        for (std::size_t i = 0; i < count; ++i) c = c || now[x] == colours[i];
        changed[x] = c ? 1 : 0;
    }
}

}  // namespace

void WindowPresenter::scale_into_surface() {
    SDL_Surface* s = surface_;
    const int sw = picture_.width, sh = picture_.height;
    const bool all = full_update_ || drawn_width_ != sw || drawn_height_ != sh;

    std::array<std::uint32_t, 256> lut{};
    std::array<std::uint8_t, 256> recoloured{};  // 1: the colour's value changed
    bool any_recoloured = false;
    for (std::size_t i = 0; i < lut.size(); ++i) {
        lut[i] = SDL_MapRGB(s->format, static_cast<Uint8>(argb_[i] >> 16), static_cast<Uint8>(argb_[i] >> 8),
                            static_cast<Uint8>(argb_[i]));
        recoloured[i] = lut[i] != drawn_lut_[i] ? 1 : 0;
        any_recoloured = any_recoloured || recoloured[i] != 0;
    }
    if (map_for_ != PictureRect{0, 0, sw, sh} || map_area_ != area_) {
        make_axis(surface_scaling_, area_.w, sw, map_x_, lo_x_, hi_x_);
        make_axis(surface_scaling_, area_.h, sh, map_y_, lo_y_, hi_y_);
        plain_y_.assign(static_cast<std::size_t>(sh), -1);
        for (int oy = area_.h - 1; oy >= 0; --oy)
            if (map_y_.weight[static_cast<std::size_t>(oy)] == 0)
                plain_y_[static_cast<std::size_t>(map_y_.first[static_cast<std::size_t>(oy)])] = oy;
        map_for_ = PictureRect{0, 0, sw, sh};
        map_area_ = area_;
    }
    if (sw > text_image_w || (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0)) return;

    constexpr std::size_t max_gap = 8;  // source pixels; fewer rectangles, little redrawn twice
    // Up to four changed colours by number, to find the rows that hold them.
    std::array<std::uint8_t, 4> few{};
    std::size_t recoloured_count = 0;
    for (std::size_t i = 0; i < recoloured.size(); ++i)
        if (recoloured[i] != 0 && recoloured_count++ < few.size())
            few[recoloured_count - 1] = static_cast<std::uint8_t>(i);
    const bool few_recoloured = recoloured_count <= few.size();
    const auto row_len = static_cast<std::size_t>(sw);
    std::array<std::uint8_t, text_image_w + 8> changed{};  // per pixel of a row: 1 to draw
    update_rects_.clear();
    rects_above_.clear();  // the rectangles that reach down to the current row
    for (std::size_t sy = 0; sy < static_cast<std::size_t>(sh); ++sy) {
        rects_here_.clear();
        const std::uint8_t* now = picture_.pixels.data() + sy * row_len;
        const std::uint8_t* before = all ? nullptr : drawn_pixels_.data() + sy * row_len;
        const int oy0 = lo_y_[sy], oy1 = hi_y_[sy + 1];
        // A row with the same pixels and none of the changed colours stays as it is.
        const auto holds_recoloured = [&] {
            if (!few_recoloured) return any_recoloured;
            for (std::size_t i = 0; i < recoloured_count; ++i)
                if (std::memchr(now, few[i], row_len) != nullptr) return true;
            return false;
        };
        if (oy0 >= oy1 || (!all && std::memcmp(now, before, row_len) == 0 && !holds_recoloured())) {
            rects_above_.clear();
            continue;
        }
        if (all) {
            std::fill_n(changed.begin(), row_len, std::uint8_t{1});
        } else if (few_recoloured) {
            mark_changed(now, before, row_len, few.data(), recoloured_count, changed.data());
        } else {
            for (std::size_t x = 0; x < row_len; ++x)
                changed[x] = static_cast<std::uint8_t>((now[x] != before[x]) | recoloured[now[x]]);
        }
        for (std::size_t x = 0; x < row_len;) {
            for (std::uint64_t word = 0; x + 8 <= row_len; x += 8) {  // unchanged stretches 8 at a time
                std::memcpy(&word, &changed[x], 8);
                if (word != 0) break;
            }
            while (x < row_len && changed[x] == 0) ++x;
            if (x == row_len) break;
            std::size_t end = x + 1;  // the run is [x, end)
            for (std::size_t i = end, gap = 0; i < row_len && gap <= max_gap; ++i) {
                if (changed[i] != 0) {
                    end = i + 1;
                    gap = 0;
                } else {
                    ++gap;
                }
            }
            const int ox0 = lo_x_[x], ox1 = hi_x_[end];
            x = end;
            if (ox0 >= ox1) continue;  // shrunk away in a small window

            const auto out_row = [&](int oy) {
                return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(s->pixels) +
                                                        static_cast<std::ptrdiff_t>(area_.y + oy) * s->pitch) +
                       area_.x;
            };
            // Rows showing one source row alone are alike: the first is drawn, the rest copied.
            const std::uint32_t* plain_row = nullptr;
            const auto span_bytes = static_cast<std::size_t>(ox1 - ox0) * 4;
            bool soft_rows = false;
            for (int oy = oy0; oy < oy1; ++oy) {
                if (map_y_.weight[static_cast<std::size_t>(oy)] != 0) {
                    soft_rows = true;
                    continue;
                }
                std::uint32_t* row = out_row(oy);
                if (plain_row != nullptr) {
                    std::memcpy(row + ox0, plain_row + ox0, span_bytes);
                    continue;
                }
                draw_span(row, ox0, ox1, now, 0, row_len, lut);
                plain_row = row;
            }
            // The soft rows at its edges blend the plain rows on either side: the one above
            // is up to date (rows go top down), and the one below, should it change too, is
            // drawn again with its own row, soft rows and all.
            for (int oy = oy0; soft_rows && oy < oy1; ++oy) {
                const std::uint32_t wy = map_y_.weight[static_cast<std::size_t>(oy)];
                if (wy == 0) continue;
                const auto ay = static_cast<std::size_t>(map_y_.first[static_cast<std::size_t>(oy)]);
                std::uint32_t* row = out_row(oy);
                const int above = plain_y_[ay], below = plain_y_[ay + 1];
                if (above < 0 || below < 0) {
                    draw_span(row, ox0, ox1, picture_.pixels.data() + ay * row_len, wy, row_len, lut);
                    continue;
                }
                const std::uint32_t* a = out_row(above);
                const std::uint32_t* b = out_row(below);
                blend_rows(row + ox0, a + ox0, b + ox0, ox1 - ox0, wy);
            }
            const SDL_Rect r{area_.x + ox0, area_.y + oy0, ox1 - ox0, oy1 - oy0};
            // Sharp scaling: the soft row between two source rows belongs to both rectangles.
            const auto above = std::find_if(rects_above_.begin(), rects_above_.end(), [&](std::size_t i) {
                const SDL_Rect& a = update_rects_[i];
                return a.x == r.x && a.w == r.w && a.y + a.h >= r.y && a.y + a.h <= r.y + 1;
            });
            if (above != rects_above_.end()) {
                update_rects_[*above].h = r.y + r.h - update_rects_[*above].y;
                rects_here_.push_back(*above);
            } else {
                rects_here_.push_back(update_rects_.size());
                update_rects_.push_back(r);
            }
        }
        std::swap(rects_above_, rects_here_);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    merge_into_bands();

    drawn_pixels_ = picture_.pixels;
    drawn_lut_ = lut;
    drawn_width_ = sw;
    drawn_height_ = sh;
}

}  // namespace host
