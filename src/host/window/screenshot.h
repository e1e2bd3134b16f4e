// SPDX-License-Identifier: GPL-2.0-or-later
// Where the picture goes in the window and what F12 saves. Both modes fill a 4:3 area, as
// on a 4:3 monitor (mode 13h pixels 5:6, text pixels 20:27), the largest one the window
// holds, centred, with black bars beside or above and below it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/frame_sinks.h"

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

// One axis of sharp scaling: output pixel i shows source pixel first[i], blended with
// source pixel first[i] + 1 by weight[i] / 256. Enlarging, each output pixel takes the
// source pixels it covers in proportion to the area (as if scaled by the largest whole
// factor first and then smoothly to the size): every source pixel gets the same width,
// give or take the one soft pixel at its edge. Shrinking, each output pixel blends the two
// source pixels nearest its centre.
struct SharpAxis {
    std::vector<int> first;
    std::vector<std::uint16_t> weight;  // 0..255
};
void sharp_axis(int out_size, int in_size, SharpAxis& axis);

// Two colours in one 32-bit pixel with 8 bits a channel (any order), `b` weighted w / 256.
constexpr std::uint32_t blend_pixel(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
    const std::uint32_t v = 256 - w;
    return ((((a & 0xFF00FFu) * v + (b & 0xFF00FFu) * w) >> 8) & 0xFF00FFu) |
           ((((a >> 8) & 0xFF00FFu) * v + ((b >> 8) & 0xFF00FFu) * w) & 0xFF00FF00u);
}

// `in` scaled sharply to `width` x `height`, as 8-bit RGB triples.
void scale_picture_sharp(const ScreenPicture& in, int width, int height, std::vector<std::uint8_t>& rgb);

// Writes 8-bit RGB triples as a PNG. Throws HostError if the file cannot be written.
void write_rgb_png(const std::string& path, int width, int height, const std::uint8_t* rgb);

// "DIR/starwriter-NNNN.png" with the number one past the highest already there (from 0001);
// nothing when 9999 is taken.
std::optional<std::string> next_screenshot_path(const std::string& dir);

// Where F12 may save, in order: the current directory, the user's pictures directory
// ($XDG_PICTURES_DIR, else the one named in $XDG_CONFIG_HOME/user-dirs.dirs; on Windows the
// Pictures folder) and the home directory; a directory that is not there is left out. `env`
// reads the environment.
std::vector<std::string> screenshot_dirs(const std::function<const char*(const char*)>& env);

// What became of one screenshot: the file's path, or why no directory took it.
struct SavedScreenshot {
    std::optional<std::string> path;
    std::string note;  // after a save: why the directories before it did not take the file;
                       // after a failure: why none did
};

// Saves through `write` (which writes a PNG to the path it is given and throws HostError)
// into the first of `dirs` that takes it, as starwriter-NNNN.png with the next free number.
// The file is written under a name of its own and moved into place, so an existing file
// or a link planted under the final name is never written through.
SavedScreenshot save_screenshot(const std::vector<std::string>& dirs,
                                const std::function<void(const std::string&)>& write);

}  // namespace host
