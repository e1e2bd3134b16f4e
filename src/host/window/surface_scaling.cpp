// SPDX-License-Identifier: GPL-2.0-or-later
// Scaling the picture into the window's surface here, sharp or nearest-neighbour, drawing
// again only what changed.
#include "host/window/presenter.h"

#include <SDL.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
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
//
// The window's surface is memory the window system reads after every update, so it is only
// ever written here, never read back: a run's plain row (and those of the source rows above
// and below it, which its soft rows blend with) is built in a private row that stays in the
// cache, and copied or blended from there into each output row.

// Output pixels [ox0, ox1) of one plain row (`out` is the row's left edge), from the source
// row `src`: each output pixel its source pixel's colour, blended with the next one's by the
// column's weight. Where the picture is enlarged by a whole factor, one colour fills k pixels.
void WindowPresenter::draw_span(std::uint32_t* out, int ox0, int ox1, const std::uint8_t* src,
                                const std::array<std::uint32_t, 256>& lut) const {
    const int k = whole_x_;
    if (k != 0) {
        int sx = ox0 / k;
        const int sx1 = ox1 / k;
        std::uint32_t* o = out + ox0;
#if defined(__SSE2__)
        const auto colours = [&](int x) {
            return _mm_set_epi32(static_cast<int>(lut[src[x + 3]]), static_cast<int>(lut[src[x + 2]]),
                                 static_cast<int>(lut[src[x + 1]]), static_cast<int>(lut[src[x]]));
        };
        const auto store = [](std::uint32_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); };
        if (k == 2) {
            for (; sx + 4 <= sx1; sx += 4, o += 8) {
                const __m128i v = colours(sx);
                store(o, _mm_shuffle_epi32(v, 0x50));      // 0 0 1 1
                store(o + 4, _mm_shuffle_epi32(v, 0xFA));  // 2 2 3 3
            }
        } else if (k == 3) {
            for (; sx + 4 <= sx1; sx += 4, o += 12) {
                const __m128i v = colours(sx);
                store(o, _mm_shuffle_epi32(v, 0x40));      // 0 0 0 1
                store(o + 4, _mm_shuffle_epi32(v, 0xA5));  // 1 1 2 2
                store(o + 8, _mm_shuffle_epi32(v, 0xFE));  // 2 3 3 3
            }
        } else if (k >= 4) {
            // Four pixels at a time, the last four of each colour overlapping the ones before.
            for (; sx < sx1; ++sx, o += k) {
                const __m128i v = _mm_set1_epi32(static_cast<int>(lut[src[sx]]));
                for (int i = 0; i + 4 < k; i += 4) store(o + i, v);
                store(o + k - 4, v);
            }
        }
#endif
        for (; sx < sx1; ++sx, o += k) std::fill_n(o, k, lut[src[sx]]);
        return;
    }
    const int* first = map_x_.first.data();
    const std::uint16_t* weight = map_x_.weight.data();
    for (int ox = ox0; ox < ox1; ++ox) {
        const int ax = first[ox];
        const std::uint32_t c = lut[src[ax]];
        out[ox] = weight[ox] == 0 ? c : blend_pixel(c, lut[src[ax + 1]], weight[ox]);
    }
}

namespace {

// out[i] = a[i] blended with b[i] by w / 256, as blend_pixel does it, four pixels at a time
// where the processor has SSE2 (every x86-64 does).
inline void blend_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, int n, std::uint32_t w) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i wb = _mm_set1_epi16(static_cast<short>(w)), wa = _mm_set1_epi16(static_cast<short>(256 - w));
    const __m128i zero = _mm_setzero_si128();
    const auto four = [&](int at) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        const auto half = [&](__m128i x, __m128i y) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(x, wa), _mm_mullo_epi16(y, wb)), 8);
        };
        const __m128i lo = half(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        const __m128i hi = half(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(lo, hi));
    };
    if (n >= 4) {
        for (; i + 4 <= n; i += 4) four(i);
        if (i < n) four(n - 4);  // the last four again, overlapping
        return;
    }
#endif
    for (; i < n; ++i) out[i] = blend_pixel(a[i], b[i], w);
}

// out[i] = in[i] for n pixels; a run of a few pixels (a star) without a call to memcpy.
inline void copy_pixels(std::uint32_t* out, const std::uint32_t* in, int n) {
#if defined(__SSE2__)
    if (n >= 4 && n <= 16) {
        const auto four = [&](int at) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)));
        };
        for (int i = 0; i + 4 <= n; i += 4) four(i);
        four(n - 4);
        return;
    }
    if (n < 4) {
        for (int i = 0; i < n; ++i) out[i] = in[i];
        return;
    }
#endif
    std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
}

// Asks for the cache line at `p` to be brought in for writing. The window system reads the
// surface after every update, so each line of it the next frame changes is in the cache of
// another core: a store to it waits for that line to come over, and the short runs of a
// frame (stars, the flash's pixels in the glyphs) would wait for them one after the other.
// Asked for a few runs ahead, the lines come over while the runs before them are drawn.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
bool has_prefetch_for_write() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;  // PREFETCHW
}
const bool prefetch_for_write = has_prefetch_for_write();
inline void prefetch_line_for_write(const void* p) {
    if (prefetch_for_write) asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
}
#else
inline void prefetch_line_for_write(const void*) {}
#endif

// The colours whose value changed, as up to four ranges of colour numbers (the flash lights
// one glyph background colour, a fade changes a block of them): colour c is in range i when
// c - first[i] <= span[i], counting modulo 256.
struct ColourRanges {
    std::array<std::uint8_t, 4> first{}, span{};
    std::size_t count = 0;
    bool holds(std::uint8_t c) const {
        for (std::size_t i = 0; i < count; ++i)
            if (static_cast<std::uint8_t>(c - first[i]) <= span[i]) return true;
        return false;
    }
};

#if defined(__SSE2__)
// The ranges with each first and span in all sixteen lanes.
struct RangeLanes {
    std::size_t count;
    __m128i first[4], span[4];
    explicit RangeLanes(const ColourRanges& ranges) : count(ranges.count) {
        for (std::size_t i = 0; i < count; ++i) {
            first[i] = _mm_set1_epi8(static_cast<char>(ranges.first[i]));
            span[i] = _mm_set1_epi8(static_cast<char>(ranges.span[i]));
        }
    }
    // 0xFF in each byte of `a` whose colour is in one of the ranges.
    __m128i holds(__m128i a) const {
        __m128i in = _mm_setzero_si128();
        for (std::size_t i = 0; i < count; ++i) {
            const __m128i d = _mm_sub_epi8(a, first[i]);
            in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, span[i]), d));
        }
        return in;
    }
};
#endif

// Whether any of the n pixels of `now` has a colour in the ranges.
bool holds_colours(const std::uint8_t* now, std::size_t n, const ColourRanges& ranges) {
    if (ranges.count == 0) return false;
    std::size_t x = 0;
#if defined(__SSE2__)
    const RangeLanes lanes(ranges);
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + x));
        if (_mm_movemask_epi8(lanes.holds(a)) != 0) return true;
    }
#endif
    for (; x < n; ++x)
        if (ranges.holds(now[x])) return true;
    return false;
}

// Bit x of `bits` (64 pixels a word, the bits past n clear) is set where now[x] differs from
// before[x] or has a colour in the ranges, sixteen pixels at a time where the processor has
// SSE2.
void mark_changed(const std::uint8_t* now, const std::uint8_t* before, std::size_t n, const ColourRanges& ranges,
                  std::uint64_t* bits) {
    std::fill_n(bits, (n + 63) / 64, std::uint64_t{0});
    std::size_t x = 0;
#if defined(__SSE2__)
    const RangeLanes lanes(ranges);
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + x));
        const __m128i same = _mm_andnot_si128(lanes.holds(a), _mm_cmpeq_epi8(a, b));
        const auto m = static_cast<std::uint64_t>(~_mm_movemask_epi8(same) & 0xFFFF);
        bits[x / 64] |= m << (x % 64);
    }
#endif
    for (; x < n; ++x)
        if (now[x] != before[x] || ranges.holds(now[x])) bits[x / 64] |= std::uint64_t{1} << (x % 64);
}

// The bits [a, b) of `bits` (64 a word): whether all are set, and setting them.
inline std::uint64_t bits_in_word(int a, int b, std::size_t w) {
    const int lo = std::max(a - static_cast<int>(w * 64), 0), hi = std::min(b - static_cast<int>(w * 64), 64);
    const std::uint64_t below_hi = hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
    return below_hi & ~((std::uint64_t{1} << lo) - 1);
}
inline bool all_bits(const std::uint64_t* bits, int a, int b) {
    for (auto w = static_cast<std::size_t>(a / 64); w <= static_cast<std::size_t>((b - 1) / 64); ++w) {
        const std::uint64_t m = bits_in_word(a, b, w);
        if ((bits[w] & m) != m) return false;
    }
    return true;
}
inline void set_bits(std::uint64_t* bits, int a, int b) {
    for (auto w = static_cast<std::size_t>(a / 64); w <= static_cast<std::size_t>((b - 1) / 64); ++w)
        bits[w] |= bits_in_word(a, b, w);
}

// The first pixel at or after `x` whose bit is `value` in the n pixels of `bits`; n if none.
inline std::size_t next_bit(const std::uint64_t* bits, std::size_t n, std::size_t x, bool value) {
    const std::size_t words = (n + 63) / 64;
    std::size_t w = x / 64;
    if (w >= words) return n;
    const std::uint64_t flip = value ? 0 : ~std::uint64_t{0};
    std::uint64_t word = (bits[w] ^ flip) & (~std::uint64_t{0} << (x % 64));
    while (word == 0) {
        if (++w == words) return n;
        word = bits[w] ^ flip;
    }
    return std::min(n, w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
}

}  // namespace

void WindowPresenter::scale_into_surface() {
    SDL_Surface* s = surface_;
    const int sw = picture_.width, sh = picture_.height;
    const bool all = full_update_ || drawn_width_ != sw || drawn_height_ != sh;

    // The palette in the surface's pixel format (what SDL_MapRGB gives, without a call per
    // colour), and the colours whose value changed since the last picture.
    std::array<std::uint32_t, 256> lut{};
    std::array<std::uint8_t, 256> recoloured{};  // 1: the colour's value changed
    bool any_recoloured = false;
    const SDL_PixelFormat* f = s->format;
    for (std::size_t i = 0; i < lut.size(); ++i) {
        const std::uint32_t r = (argb_[i] >> 16) & 0xFF, g = (argb_[i] >> 8) & 0xFF, b = argb_[i] & 0xFF;
        lut[i] = (r >> f->Rloss) << f->Rshift | (g >> f->Gloss) << f->Gshift | (b >> f->Bloss) << f->Bshift | f->Amask;
        recoloured[i] = lut[i] != drawn_lut_[i] ? 1 : 0;
        any_recoloured = any_recoloured || recoloured[i] != 0;
    }
    if (map_for_ != PictureRect{0, 0, sw, sh} || map_area_ != area_) {
        make_axis(surface_scaling_, area_.w, sw, map_x_, lo_x_, hi_x_);
        make_axis(surface_scaling_, area_.h, sh, map_y_, lo_y_, hi_y_);
        // A whole factor across: output pixel o shows source pixel o / k alone.
        whole_x_ = sw > 0 && area_.w % sw == 0 ? area_.w / sw : 0;
        for (int o = 0; whole_x_ != 0 && o < area_.w; ++o)
            if (map_x_.first[static_cast<std::size_t>(o)] != o / whole_x_ ||
                map_x_.weight[static_cast<std::size_t>(o)] != 0)
                whole_x_ = 0;
        span_rows_.assign(3 * static_cast<std::size_t>(area_.w), 0);
        span_drawn_.assign(3 * ((static_cast<std::size_t>(area_.w) + 63) / 64), 0);
        map_for_ = PictureRect{0, 0, sw, sh};
        map_area_ = area_;
    }
    if (sw > text_image_w || (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0)) return;
    if (all) drawn_pixels_.assign(picture_.pixels.begin(), picture_.pixels.end());

    constexpr std::size_t max_gap = 8;  // source pixels; fewer rectangles, little redrawn twice
    // The changed colours as ranges, to find the rows that hold them.
    ColourRanges ranges;
    bool few_ranges = true;
    for (std::size_t i = 0; i < recoloured.size(); ++i) {
        if (recoloured[i] == 0 || (i > 0 && recoloured[i - 1] != 0)) continue;
        std::size_t last = i;
        while (last + 1 < recoloured.size() && recoloured[last + 1] != 0) ++last;
        if (ranges.count == ranges.first.size()) {
            few_ranges = false;
            break;
        }
        ranges.first[ranges.count] = static_cast<std::uint8_t>(i);
        ranges.span[ranges.count++] = static_cast<std::uint8_t>(last - i);
    }
    const auto row_len = static_cast<std::size_t>(sw);
    std::array<std::uint64_t, (text_image_w + 63) / 64> bits{};  // per pixel of a row: 1 to draw
    // The plain rows of three source rows, the one being drawn and those above and below it
    // (row r in slot r % 3), each holding the runs drawn into it so far (a bit for each output
    // column): a run that lines up with one of the row above (the scroller, a glyph's column)
    // finds its own plain row and the one above it drawn already.
    const std::size_t words = (static_cast<std::size_t>(area_.w) + 63) / 64;
    std::array<std::size_t, 3> slot_row{SIZE_MAX, SIZE_MAX, SIZE_MAX};
    const auto plain = [&](std::size_t row, int ox0, int ox1) -> const std::uint32_t* {
        const std::size_t slot = row % slot_row.size();
        std::uint32_t* pixels = span_rows_.data() + slot * static_cast<std::size_t>(area_.w);
        std::uint64_t* drawn = span_drawn_.data() + slot * words;
        if (slot_row[slot] != row) {
            slot_row[slot] = row;
            std::fill_n(drawn, words, std::uint64_t{0});
        }
        if (!all_bits(drawn, ox0, ox1)) {
            draw_span(pixels, ox0, ox1, picture_.pixels.data() + row * row_len, lut);
            set_bits(drawn, ox0, ox1);
        }
        return pixels + ox0;
    };
    const auto out_row = [&](int oy) {
        return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(s->pixels) +
                                                static_cast<std::ptrdiff_t>(area_.y + oy) * s->pitch) +
               area_.x;
    };
    // Output columns [ox0, ox1) of the output rows [oy0, oy1) that show source row `sy`:
    // the rows showing it alone are copies of its plain row; the soft rows at its edges blend
    // it with the plain row of the source row above or below (which, should it change too,
    // draws them again with its own run).
    const auto draw_run = [&](std::size_t sy, int ox0, int ox1, int oy0, int oy1) {
        const int n = ox1 - ox0;
        sent_.drawn += static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(oy1 - oy0);
        const std::uint32_t* here = plain(sy, ox0, ox1);
        const std::uint32_t *above = nullptr, *below = nullptr;
        for (int oy = oy0; oy < oy1; ++oy) {
            std::uint32_t* row = out_row(oy) + ox0;
            const std::uint32_t wy = map_y_.weight[static_cast<std::size_t>(oy)];
            if (wy == 0) {
                copy_pixels(row, here, n);
            } else if (map_y_.first[static_cast<std::size_t>(oy)] == static_cast<int>(sy)) {
                if (below == nullptr) below = plain(sy + 1, ox0, ox1);
                blend_rows(row, here, below, n, wy);
            } else {
                if (above == nullptr) above = plain(sy - 1, ox0, ox1);
                blend_rows(row, above, here, n, wy);
            }
        }
    };
    update_rects_.clear();
    runs_.clear();
    rects_above_.clear();  // the rectangles that reach down to the current row
    for (std::size_t sy = 0; sy < static_cast<std::size_t>(sh); ++sy) {
        rects_here_.clear();
        const std::uint8_t* now = picture_.pixels.data() + sy * row_len;
        std::uint8_t* before = drawn_pixels_.data() + sy * row_len;
        const int oy0 = lo_y_[sy], oy1 = hi_y_[sy + 1];
        // A row with the same pixels and none of the changed colours stays as it is.
        const bool same = !all && std::memcmp(now, before, row_len) == 0;
        if (oy0 >= oy1 || (same && (few_ranges ? !holds_colours(now, row_len, ranges) : !any_recoloured))) {
            if (!same && !all) std::memcpy(before, now, row_len);
            rects_above_.clear();
            continue;
        }
        if (all) {
            bits.fill(~std::uint64_t{0});
        } else if (few_ranges) {
            mark_changed(now, before, row_len, ranges, bits.data());
        } else {
            bits.fill(0);
            for (std::size_t x = 0; x < row_len; ++x)
                if (now[x] != before[x] || recoloured[now[x]] != 0) bits[x / 64] |= std::uint64_t{1} << (x % 64);
        }
        if (!same && !all) std::memcpy(before, now, row_len);
        std::size_t above_from = 0;  // the first rectangle above that may line up with the next run
        for (std::size_t x = next_bit(bits.data(), row_len, 0, true); x < row_len;) {
            // The run is [start, end): stretches of changed pixels with gaps of at most max_gap.
            const std::size_t start = x;
            std::size_t end = next_bit(bits.data(), row_len, x, false);
            for (;;) {
                x = next_bit(bits.data(), row_len, end, true);
                if (x == row_len || x - end > max_gap) break;
                end = next_bit(bits.data(), row_len, x, false);
            }
            const int ox0 = lo_x_[start], ox1 = hi_x_[end];
            if (ox0 >= ox1) continue;  // shrunk away in a small window
            runs_.push_back(Run{static_cast<int>(sy), ox0, ox1, oy0, oy1});
            const SDL_Rect r{area_.x + ox0, area_.y + oy0, ox1 - ox0, oy1 - oy0};
            // Sharp scaling: the soft row between two source rows belongs to both rectangles.
            // The rectangles above are in order from the left, as the runs of this row are.
            while (above_from < rects_above_.size() && update_rects_[rects_above_[above_from]].x < r.x) ++above_from;
            const auto joined = std::find_if(
                rects_above_.begin() + static_cast<std::ptrdiff_t>(above_from), rects_above_.end(), [&](std::size_t i) {
                    const SDL_Rect& a = update_rects_[i];
                    return a.x > r.x || (a.x == r.x && a.w == r.w && a.y + a.h >= r.y && a.y + a.h <= r.y + 1);
                });
            if (joined != rects_above_.end() && update_rects_[*joined].x == r.x) {
                update_rects_[*joined].h = r.y + r.h - update_rects_[*joined].y;
                rects_here_.push_back(*joined);
            } else {
                rects_here_.push_back(update_rects_.size());
                update_rects_.push_back(r);
            }
        }
        std::swap(rects_above_, rects_here_);
    }
    // The runs are drawn once all of them are known, so that the lines of the surface a run
    // writes can be asked for while the runs a few before it are drawn.
    constexpr std::size_t runs_ahead = 4;
    const auto prefetch_run = [&](const Run& run) {
        for (int oy = run.oy0; oy < run.oy1; ++oy) {
            const std::uint32_t* row = out_row(oy);
            prefetch_line_for_write(row + run.ox0);
            prefetch_line_for_write(row + run.ox1 - 1);
        }
    };
    for (std::size_t i = 0; i < runs_.size() && i < runs_ahead; ++i) prefetch_run(runs_[i]);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (i + runs_ahead < runs_.size()) prefetch_run(runs_[i + runs_ahead]);
        const Run& run = runs_[i];
        draw_run(static_cast<std::size_t>(run.sy), run.ox0, run.ox1, run.oy0, run.oy1);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    merge_into_bands();

    drawn_lut_ = lut;
    drawn_width_ = sw;
    drawn_height_ = sh;
}

}  // namespace host
