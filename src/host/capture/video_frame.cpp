// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's frames: sizes, colours and the scaled Y'CbCr planes.
#include "host/capture/video_frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "host/errors.h"

namespace host {

RecordSize parse_record_size(const std::string& text) {
    RecordSize s;
    const auto x = text.find('x');
    auto number = [&](std::string_view v, int& out) {
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        return ec == std::errc{} && end == v.data() + v.size();
    };
    const std::string_view t = text;
    if (x == std::string::npos || !number(t.substr(0, x), s.width) || !number(t.substr(x + 1), s.height) ||
        s.width < 8 || s.width > 7680 || s.width * 3 != s.height * 4 || s.width % 8 != 0)
        throw HostError("--record-size wants a 4:3 size WxH such as 960x720 or 320x240, not '" + text + "'");
    return s;
}

Yuv rgb_to_yuv(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
    const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v)};
}

void to_yuv_frame(const ScreenPicture& picture, RecordSize size, bool chroma_444, std::vector<std::size_t>& column,
                  std::vector<std::uint8_t>& out) {
    const auto w = static_cast<std::size_t>(size.width);
    const auto h = static_cast<std::size_t>(size.height);
    std::array<Yuv, 256> lut{};
    for (std::size_t i = 0; i < picture.palette.size() && i < lut.size(); ++i)
        lut[i] = rgb_to_yuv(picture.palette[i][0], picture.palette[i][1], picture.palette[i][2]);
    const auto sw = static_cast<std::size_t>(picture.width);
    const auto sh = static_cast<std::size_t>(picture.height);
    column.resize(w);
    for (std::size_t x = 0; x < w; ++x) column[x] = x * sw / w;
    const std::size_t plane = w * h;
    const std::size_t cw = chroma_444 ? w : w / 2;
    const std::size_t chroma = chroma_444 ? plane : plane / 4;
    out.resize(plane + 2 * chroma);
    std::uint8_t* y_plane = out.data();
    std::uint8_t* u_plane = y_plane + plane;
    std::uint8_t* v_plane = u_plane + chroma;
    const auto source_row = [&](std::size_t y) { return picture.pixels.data() + (y * sh / h) * sw; };

    // Nearest-neighbour scaling repeats source rows: each is converted once and copied.
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* yr = y_plane + y * w;
        if (y > 0 && source_row(y) == source_row(y - 1)) {
            std::memcpy(yr, yr - w, w);
            continue;
        }
        const std::uint8_t* src = source_row(y);
        for (std::size_t x = 0; x < w; ++x) yr[x] = lut[src[column[x]]].y;
    }
    const std::size_t chroma_rows = chroma_444 ? h : h / 2;
    for (std::size_t cy = 0; cy < chroma_rows; ++cy) {
        std::uint8_t* ur = u_plane + cy * cw;
        std::uint8_t* vr = v_plane + cy * cw;
        const std::size_t y0 = chroma_444 ? cy : 2 * cy;
        const std::size_t y1 = chroma_444 ? cy : 2 * cy + 1;
        if (cy > 0) {
            const std::size_t p0 = chroma_444 ? cy - 1 : 2 * cy - 2;
            const std::size_t p1 = chroma_444 ? cy - 1 : 2 * cy - 1;
            if (source_row(y0) == source_row(p0) && source_row(y1) == source_row(p1)) {
                std::memcpy(ur, ur - cw, cw);
                std::memcpy(vr, vr - cw, cw);
                continue;
            }
        }
        const std::uint8_t* a = source_row(y0);
        const std::uint8_t* b = source_row(y1);
        if (chroma_444) {
            for (std::size_t x = 0; x < w; ++x) {
                const Yuv& c = lut[a[column[x]]];
                ur[x] = c.u;
                vr[x] = c.v;
            }
            continue;
        }
        // 4:2:0: each chroma sample the mean of its 2 x 2 pixels.
        for (std::size_t x = 0; x < cw; ++x) {
            const Yuv& p = lut[a[column[2 * x]]];
            const Yuv& q = lut[a[column[2 * x + 1]]];
            const Yuv& r = lut[b[column[2 * x]]];
            const Yuv& t = lut[b[column[2 * x + 1]]];
            ur[x] = static_cast<std::uint8_t>((p.u + q.u + r.u + t.u + 2) / 4);
            vr[x] = static_cast<std::uint8_t>((p.v + q.v + r.v + t.v + 2) / 4);
        }
    }
}

// ---- a run of 4:4:4 frames, converted a changed part at a time

namespace {

// The source rows are compared and converted in pieces of this many pixels: a star changes
// one pixel of a row, and the rest of the row stays as it was. (Pieces of 8 or 16 pixels
// converted less but cost more in keeping track of them: the whole run was slower.)
constexpr std::size_t piece_pixels = 32;

#if defined(__GNUC__)
// Sixteen pixels compared at once (SSE2 on x86-64, NEON on ARM).
using Pixels16 = std::uint8_t __attribute__((vector_size(16)));
using Hits16 = signed char __attribute__((vector_size(16)));  // what comparing them gives
#endif

// Whether any of the `n` pixels at `now` differs from `before` (when given) or is one of the
// `count` colours at `colours`.
bool differs_or_shows(const std::uint8_t* now, const std::uint8_t* before, std::size_t n, std::size_t count,
                      const std::uint8_t* colours) {
    for (std::size_t x = 0; x < n; ++x) {
        if (before != nullptr && now[x] != before[x]) return true;
        for (std::size_t k = 0; k < count; ++k)
            if (now[x] == colours[k]) return true;
    }
    return false;
}

// Whether any of the `n` pixels at `now` has a colour marked in `marked`.
bool shows_marked(const std::uint8_t* now, std::size_t n, const std::array<std::uint8_t, 256>& marked) {
    std::uint8_t any = 0;
    for (std::size_t x = 0; x < n; ++x) any |= marked[now[x]];
    return any != 0;
}

}  // namespace

Yuv444Converter::Yuv444Converter(RecordSize size, std::size_t lead_bytes)
    : width_(static_cast<std::size_t>(size.width)),
      height_(static_cast<std::size_t>(size.height)),
      lead_(lead_bytes),
      plane_(width_ * height_) {}

void Yuv444Converter::take(const ScreenPicture& picture) {
    ++frame_;
    const auto sw = static_cast<std::size_t>(picture.width);
    const auto sh = static_cast<std::size_t>(picture.height);
    const bool new_shape = picture.width != source_width_ || picture.height != source_height_;
    reshaped_ = new_shape;
    if (new_shape) {
        source_width_ = picture.width;
        source_height_ = picture.height;
        column_.resize(width_);
        gathered_.resize(width_);
        for (std::size_t x = 0; x < width_; ++x) column_[x] = static_cast<std::uint32_t>(x * sw / width_);
        repeat_ = sw > 0 && width_ % sw == 0 ? width_ / sw : 0;
        first_row_.assign(sh, 0);
        end_row_.assign(sh, 0);
        for (std::size_t y = 0; y < height_; ++y) {
            const std::size_t r = y * sh / height_;
            if (end_row_[r] == 0) first_row_[r] = y;
            end_row_[r] = y + 1;
        }
        // Each piece of a source row is the output columns whose source column is in it.
        pieces_ = (sw + piece_pixels - 1) / piece_pixels;
        piece_first_.assign(pieces_ + 1, width_);
        for (std::size_t x = width_; x-- > 0;) piece_first_[column_[x] / piece_pixels] = x;
        for (std::size_t b = pieces_; b-- > 0;) piece_first_[b] = std::min(piece_first_[b], piece_first_[b + 1]);
        changed_.assign(sh * pieces_, frame_);
        row_changed_.assign(sh, frame_);
    }
    // The colours whose Y'CbCr changed: a piece that shows none of them and whose pixels are
    // the same needs nothing (the music's flash recolours a few entries many times a second).
    std::array<std::uint8_t, 256> recoloured{};
    std::array<std::uint8_t, 8> few{};  // the first of them, looked for one by one
    std::size_t count = 0;
    if (new_shape || picture.palette != palette_) {
        const bool same_length = picture.palette.size() == palette_.size();
        for (std::size_t i = 0; i < lut_y_.size(); ++i) {
            const bool shown = i < picture.palette.size();
            if (same_length && shown && picture.palette[i] == palette_[i]) continue;
            const Rgb rgb = shown ? picture.palette[i] : Rgb{};
            const Yuv c = shown ? rgb_to_yuv(rgb[0], rgb[1], rgb[2]) : Yuv{0, 0, 0};
            if (c.y == lut_y_[i] && c.u == lut_u_[i] && c.v == lut_v_[i]) continue;
            lut_y_[i] = c.y;
            lut_u_[i] = c.u;
            lut_v_[i] = c.v;
            recoloured[i] = 1;
            if (count < few.size()) few[count] = static_cast<std::uint8_t>(i);
            ++count;
        }
        palette_ = picture.palette;
    }
    // The rows the capture knows to be as in the picture before this one need no comparing,
    // when that picture is the one this run saw last.
    const bool follows = picture.serial != 0 && picture.serial == serial_ + 1;
    serial_ = picture.serial;
    if (new_shape) {
        pixels_ = picture.pixels;
        return;
    }
    const std::uint8_t* same = follows && picture.same_rows.size() == sh ? picture.same_rows.data() : nullptr;
    const bool many = count > few.size();  // a fade: each pixel looked up in `recoloured`
    for (std::size_t r = 0; r < sh; ++r) {
        if (same != nullptr && same[r] != 0 && count == 0) continue;
        const std::uint8_t* now = picture.pixels.data() + r * sw;
        std::uint8_t* before = pixels_.data() + r * sw;
        const bool moved = (same == nullptr || same[r] == 0) && std::memcmp(now, before, sw) != 0;
        bool shows = many;
        for (std::size_t k = 0; k < count && !shows; ++k) shows = std::memchr(now, few[k], sw) != nullptr;
        if (!moved && !shows) continue;
        if (mark_pieces(now, moved ? before : nullptr, sw, shows && !many ? count : 0, few.data(),
                        shows && many ? &recoloured : nullptr, changed_.data() + r * pieces_))
            row_changed_[r] = frame_;
        if (moved) std::memcpy(before, now, sw);
    }
}

// Stamps with this frame each piece of a row whose pixels differ from `before` (when
// given), or that shows one of `count` recoloured `colours`, or one marked in `recoloured`.
// Says whether any piece changed.
bool Yuv444Converter::mark_pieces(const std::uint8_t* now, const std::uint8_t* before, std::size_t width,
                                  std::size_t count, const std::uint8_t* colours,
                                  const std::array<std::uint8_t, 256>* recoloured, std::uint64_t* stamp) const {
    bool any = false;
    const auto mark = [&](std::size_t b, bool hit) {
        const std::size_t at = b * piece_pixels;
        if (!hit && recoloured != nullptr)
            hit = shows_marked(now + at, std::min(piece_pixels, width - at), *recoloured);
        if (hit) {
            stamp[b] = frame_;
            any = true;
        }
    };
    std::size_t b = 0;
#if defined(__GNUC__)
    static_assert(piece_pixels % 16 == 0, "whole comparisons to a piece");
    Pixels16 splat[8];
    for (std::size_t k = 0; k < count; ++k) splat[k] = Pixels16{} + colours[k];
    for (; (b + 1) * piece_pixels <= width; ++b) {
        Hits16 hit{};
        for (std::size_t x = b * piece_pixels; x < (b + 1) * piece_pixels; x += 16) {
            Pixels16 a;
            std::memcpy(&a, now + x, 16);
            if (before != nullptr) {
                Pixels16 o;
                std::memcpy(&o, before + x, 16);
                hit |= a != o;
            }
            for (std::size_t k = 0; k < count; ++k) hit |= a == splat[k];
        }
        std::uint64_t half[2];
        std::memcpy(half, &hit, 16);
        mark(b, (half[0] | half[1]) != 0);
    }
#endif
    for (; b < pieces_; ++b) {
        const std::size_t at = b * piece_pixels;
        mark(b, differs_or_shows(now + at, before != nullptr ? before + at : nullptr,
                                 std::min(piece_pixels, width - at), count, colours));
    }
    return any;
}

void Yuv444Converter::convert(const ScreenPicture& picture, YuvBuffer& buffer) {
    take(picture);
    std::uint8_t* planes = buffer.bytes + lead_;
    last_whole_ = true;
    if (pieces_ == 0 || end_row_.empty()) {
        std::memset(planes, 0, 3 * plane_);  // nothing to show
        buffer.frame = frame_;
        return;
    }
    if (buffer.frame + 1 == frame_ || !changed_since(buffer.frame, plane_ / 4)) {
        // A new shape scales rows differently: a row's repeats held other rows before, and
        // a row that stays as it was says nothing of them.
        last_whole_ = reshaped_;
        // The buffer holds the frame before, or what changed since is less than a quarter
        // of it (converting a pixel costs a few times copying it): that is converted into it.
        convert_changed(planes, buffer.frame);
    } else {
        // Most of it changed (a writer's buffers are many frames behind, and in between the
        // stars and the scroller reach nearly all of a small frame): each change is
        // converted once, into the latest frame kept here, and the buffer takes a copy.
        if (latest_.empty()) {
            latest_.resize(3 * plane_);
            latest_frame_ = 0;
        }
        convert_changed(latest_.data(), latest_frame_);
        latest_frame_ = frame_;
        std::memcpy(planes, latest_.data(), 3 * plane_);
    }
    buffer.frame = frame_;
}

void Yuv444Converter::changed_spans(std::vector<Span>& out) const {
    out.clear();
    if (last_whole_) {
        out.emplace_back(0, 3 * plane_);
        return;
    }
    const auto add = [&](std::size_t at, std::size_t n) {
        if (!out.empty() && out.back().first + out.back().second == at) out.back().second += n;
        else out.emplace_back(at, n);
    };
    // The spans convert_changed changed, in each plane in turn and in each output row of their
    // source row, so that they come in order and those next to each other (whole rows) join.
    for (std::size_t p = 0; p < 3; ++p) {
        const unsigned plane = 1u << p;
        std::size_t from = 0;
        while (from < converted_.size()) {
            const std::size_t r = converted_[from].row;
            std::size_t to = from + 1;
            while (to < converted_.size() && converted_[to].row == r) ++to;
            const std::size_t first = p * plane_ + first_row_[r] * width_;
            for (std::size_t y = first_row_[r]; y < end_row_[r]; ++y)
                for (std::size_t i = from; i < to; ++i)
                    if ((converted_[i].planes & plane) != 0)
                        add(first + (y - first_row_[r]) * width_ + converted_[i].x0,
                            converted_[i].x1 - converted_[i].x0);
            from = to;
        }
    }
}

// Whether the pieces changed after frame `since` cover at least `pixels` of a plane.
bool Yuv444Converter::changed_since(std::uint64_t since, std::size_t pixels) const {
    std::size_t covered = 0;
    for (std::size_t r = 0; r < end_row_.size() && covered < pixels; ++r) {
        if (end_row_[r] == 0 || row_changed_[r] <= since) continue;
        const std::uint64_t* stamp = changed_.data() + r * pieces_;
        std::size_t width = 0;
        for (std::size_t b = 0; b < pieces_; ++b) width += stamp[b] > since ? piece_first_[b + 1] - piece_first_[b] : 0;
        covered += width * (end_row_[r] - first_row_[r]);
    }
    return covered >= pixels;
}

// Converts into `planes`, which hold frame `since`, every piece changed after it; the
// changed pieces next to each other as one span.
void Yuv444Converter::convert_changed(std::uint8_t* planes, std::uint64_t since) {
    converted_.clear();
    for (std::size_t r = 0; r < end_row_.size(); ++r) {
        if (end_row_[r] == 0 || row_changed_[r] <= since) continue;
        const std::uint64_t* stamp = changed_.data() + r * pieces_;
        for (std::size_t b = 0; b < pieces_;) {
            if (stamp[b] <= since) {
                ++b;
                continue;
            }
            std::size_t e = b + 1;
            while (e < pieces_ && stamp[e] > since) ++e;
            if (piece_first_[b] < piece_first_[e]) {
                const unsigned changed = convert_span(r, piece_first_[b], piece_first_[e], planes);
                if (changed != 0) converted_.push_back({r, piece_first_[b], piece_first_[e], changed});
            }
            b = e;
        }
    }
}

// Output columns [x0, x1) of the output rows of source row `source_row`.
unsigned Yuv444Converter::convert_span(std::size_t source_row, std::size_t x0, std::size_t x1, std::uint8_t* planes) {
    if (x0 >= x1) return 0;
    unsigned changed = 7;  // which planes' bytes changed (bit 0: Y'), where it is known
    const std::size_t w = width_;
    const std::size_t first = first_row_[source_row];
    std::uint8_t* yr = planes + first * w;
    std::uint8_t* ur = yr + plane_;
    std::uint8_t* vr = ur + plane_;
    const std::uint8_t* src = pixels_.data() + source_row * static_cast<std::size_t>(source_width_);
    if (repeat_ > 1 && repeat_ <= 8) {
        // Each source pixel is `repeat_` equal bytes: stored eight at a time, the next pixel
        // overwriting the surplus, and the last few one by one so nothing spills past the span.
        // (The surplus overwrites bytes before they could be compared: every plane counts as
        // changed.)
        const std::size_t k = repeat_;
        constexpr std::uint64_t spread = 0x0101010101010101u;
        std::size_t c = x0 / k;
        for (; c * k + 8 <= x1; ++c) {
            const std::uint8_t i = src[c];
            const std::uint64_t y = std::uint64_t{lut_y_[i]} * spread;
            const std::uint64_t u = std::uint64_t{lut_u_[i]} * spread;
            const std::uint64_t v = std::uint64_t{lut_v_[i]} * spread;
            std::memcpy(yr + c * k, &y, 8);
            std::memcpy(ur + c * k, &u, 8);
            std::memcpy(vr + c * k, &v, 8);
        }
        for (std::size_t x = c * k; x < x1; ++x) {
            const std::uint8_t i = src[x / k];
            yr[x] = lut_y_[i];
            ur[x] = lut_u_[i];
            vr[x] = lut_v_[i];
        }
    } else {
        // The span's palette indices in a row of their own, unless the row is just that.
        const std::uint8_t* index = src;
        if (repeat_ != 1) {
            for (std::size_t x = x0; x < x1; ++x) gathered_[x] = src[column_[x]];
            index = gathered_.data();
        }
        // Each byte is stored once, over the one it replaces: what differs is noted on the
        // way (the chroma of grey stars on black stays as it was).
        std::uint64_t dy = 0, du = 0, dv = 0;
        std::size_t x = x0;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight pixels at a time, each plane's eight bytes put together and stored at once.
            for (; x + 8 <= x1; x += 8) {
                std::uint64_t y = 0, u = 0, v = 0;
#pragma GCC unroll 8
                for (unsigned j = 0; j < 8; ++j) {
                    const std::uint8_t i = index[x + j];
                    y |= std::uint64_t{lut_y_[i]} << (8 * j);
                    u |= std::uint64_t{lut_u_[i]} << (8 * j);
                    v |= std::uint64_t{lut_v_[i]} << (8 * j);
                }
                std::uint64_t was[3];
                std::memcpy(&was[0], yr + x, 8);
                std::memcpy(&was[1], ur + x, 8);
                std::memcpy(&was[2], vr + x, 8);
                dy |= was[0] ^ y;
                du |= was[1] ^ u;
                dv |= was[2] ^ v;
                std::memcpy(yr + x, &y, 8);
                std::memcpy(ur + x, &u, 8);
                std::memcpy(vr + x, &v, 8);
            }
        }
        for (; x < x1; ++x) {
            const std::uint8_t i = index[x];
            dy |= static_cast<unsigned>(yr[x] ^ lut_y_[i]);
            du |= static_cast<unsigned>(ur[x] ^ lut_u_[i]);
            dv |= static_cast<unsigned>(vr[x] ^ lut_v_[i]);
            yr[x] = lut_y_[i];
            ur[x] = lut_u_[i];
            vr[x] = lut_v_[i];
        }
        changed = (dy != 0 ? 1u : 0u) | (du != 0 ? 2u : 0u) | (dv != 0 ? 4u : 0u);
    }
    // Nearest-neighbour scaling repeats the row.
    const std::size_t n = x1 - x0;
    for (std::size_t y = first + 1; y < end_row_[source_row]; ++y) {
        std::memcpy(planes + y * w + x0, yr + x0, n);
        std::memcpy(planes + plane_ + y * w + x0, ur + x0, n);
        std::memcpy(planes + 2 * plane_ + y * w + x0, vr + x0, n);
    }
    return changed;
}

}  // namespace host
