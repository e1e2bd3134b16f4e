// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's frames: sizes, colours and the scaled Y'CbCr planes.
#include "host/capture/video_frame.h"

#include <array>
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

}  // namespace host
