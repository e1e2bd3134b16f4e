// Where the picture goes in the window and what F12 saves. Both modes fill a 4:3 area, as
// on a 4:3 monitor (mode 13h pixels 5:6, text pixels 20:27), the largest one the window
// holds, centred, with black bars beside or above and below it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/frame_sinks.h"

namespace host {

struct PictureRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PictureRect&) const = default;
};

// The 4:3 picture area of a `width` x `height` output.
PictureRect picture_rect(int width, int height);

// The source pixel under the centre of output pixel `i` when `in_size` pixels are scaled
// nearest-neighbour to `out_size`.
constexpr int nearest_source(int i, int out_size, int in_size) {
    return static_cast<int>((std::int64_t{2} * i + 1) * in_size / (std::int64_t{2} * out_size));
}

// `in` scaled to `width` x `height` nearest-neighbour, each output pixel taking the source
// pixel under its centre (as the window's scaling does); the palette is kept.
void scale_picture(const ScreenPicture& in, int width, int height, ScreenPicture& out);

// "DIR/starwriter-NNNN.png" with the number one past the highest already there (from 0001);
// nothing when 9999 is taken.
std::optional<std::string> next_screenshot_path(const std::string& dir);

}  // namespace host
