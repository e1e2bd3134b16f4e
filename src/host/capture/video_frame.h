// SPDX-License-Identifier: GPL-2.0-or-later
// A recording's video frames: the 4:3 size they are scaled to, and each screen picture as
// planar Y'CbCr, nearest-neighbour scaled, the way the YUV4MPEG2 stream carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/frame_sinks.h"

namespace host {

struct RecordSize {
    int width = 960;
    int height = 720;
};

// "WxH" with a 4:3 ratio and even sides; throws HostError.
RecordSize parse_record_size(const std::string& text);

// BT.601 studio-range Y'CbCr of an 8-bit RGB colour, as video players expect it.
struct Yuv {
    std::uint8_t y, u, v;
};
Yuv rgb_to_yuv(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// `picture` scaled to `size` as Y', Cb and Cr planes, full-resolution chroma or 4:2:0 (each
// chroma sample the mean of its 2 x 2 pixels). `column` is scratch space kept between calls.
void to_yuv_frame(const ScreenPicture& picture, RecordSize size, bool chroma_444, std::vector<std::size_t>& column,
                  std::vector<std::uint8_t>& out);

}  // namespace host
