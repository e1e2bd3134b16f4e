// SPDX-License-Identifier: GPL-2.0-or-later
// A recording's video frames: the 4:3 size they are scaled to, and each screen picture as
// planar Y'CbCr, nearest-neighbour scaled, the way the YUV4MPEG2 stream carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/screen/picture.h"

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

// Where a converted frame goes: frame_bytes() of the caller's memory, `lead_bytes` it keeps
// for itself (the stream's frame marker) and then the three 4:4:4 planes; and which frame of
// the run it holds.
struct YuvBuffer {
    std::uint8_t* bytes = nullptr;
    std::uint64_t frame = 0;  // 0: none yet
};

// The same 4:4:4 frames as to_yuv_frame, byte for byte, for a run of pictures written
// through a few buffers in turn. Most of a frame is the frame before it (the text, the end
// screen, everything around the stars), so only the 32-pixel pieces of a row whose pixels or
// colours changed are converted: into the buffer itself when a quarter of it or less changed
// since the frame it holds, else once into the latest frame kept here, which the buffer
// then copies.
class Yuv444Converter {
public:
    Yuv444Converter(RecordSize size, std::size_t lead_bytes);

    std::size_t frame_bytes() const { return lead_ + 3 * plane_; }
    // Makes `buffer` the next frame of the run, `picture`.
    void convert(const ScreenPicture& picture, YuvBuffer& buffer);
    // After convert: the runs of bytes of the planes (offset from the first plane, length)
    // that call may have changed in the buffer, in order and apart; every other byte is what
    // the buffer held before it.
    using Span = std::pair<std::size_t, std::size_t>;
    void changed_spans(std::vector<Span>& out) const;

private:
    void take(const ScreenPicture& picture);
    bool mark_pieces(const std::uint8_t* now, const std::uint8_t* before, std::size_t width, std::size_t count,
                     const std::uint8_t* colours, const std::array<std::uint8_t, 256>* recoloured,
                     std::uint64_t* stamp) const;
    bool changed_since(std::uint64_t since, std::size_t pixels) const;
    void convert_changed(std::uint8_t* planes, std::uint64_t since);
    unsigned convert_span(std::size_t source_row, std::size_t x0, std::size_t x1, std::uint8_t* planes);

    std::size_t width_, height_, lead_, plane_;
    std::uint64_t frame_ = 0;  // frames converted so far
    // The picture as last seen, and the frame each piece of each row last changed in.
    int source_width_ = -1, source_height_ = -1;
    std::vector<std::uint8_t> pixels_;
    std::vector<Rgb> palette_;
    std::uint64_t serial_ = 0;  // the capture's count of the picture seen last
    std::size_t pieces_ = 0;    // a row's
    std::vector<std::uint64_t> changed_;
    std::vector<std::uint64_t> row_changed_;  // per source row, the latest of its pieces'
    // Per source row the output rows it becomes (none when scaling down skips it), per
    // piece its first output column.
    std::vector<std::size_t> first_row_, end_row_, piece_first_;
    std::vector<std::uint32_t> column_;   // the source column of each output column
    std::vector<std::uint8_t> gathered_;  // a span's source pixels, column by column
    std::size_t repeat_ = 0;              // output columns per source column, when a whole number
    std::array<std::uint8_t, 256> lut_y_{}, lut_u_{}, lut_v_{};
    // The latest frame's planes, for buffers more than a frame behind, and its number.
    std::vector<std::uint8_t> latest_;
    std::uint64_t latest_frame_ = 0;
    // What the last convert changed: everything, or the spans (source row, output columns)
    // it converted into the buffer and the planes whose bytes they changed (bit 0: Y').
    bool last_whole_ = true;
    bool reshaped_ = false;  // the last picture's shape differs from the one before
    struct ConvertedSpan {
        std::size_t row, x0, x1;
        unsigned planes;
    };
    std::vector<ConvertedSpan> converted_;
};

}  // namespace host
