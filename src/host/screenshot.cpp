// The 4:3 picture area, nearest-neighbour scaling and screenshot names.
#include "host/screenshot.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace host {

// Cross-multiplying in 64 bits compares the shapes without fractions or overflow. 1920 x 1080 is
// wider than 4:3 (5760 >= 4320), so the height stays 1080, the width becomes 1440 and x is 240. An
// empty output gives an all-zero rectangle.
PictureRect picture_rect(int width, int height) {
    PictureRect r;
    if (width <= 0 || height <= 0) return r;
    if (std::int64_t{width} * 3 >= std::int64_t{height} * 4) {
        r.h = height;
        r.w = static_cast<int>((std::int64_t{height} * 4 + 1) / 3);  // rounded to nearest
        if (r.w > width) r.w = width;
    } else {
        r.w = width;
        r.h = static_cast<int>((std::int64_t{width} * 3 + 2) / 4);
        if (r.h > height) r.h = height;
    }
    // When an odd number of pixels is left over, the right or bottom bar gets the extra one.
    r.x = (width - r.w) / 2;
    r.y = (height - r.h) / 2;
    return r;
}

// `in` and `out` must be different objects, as `out` takes its new size before `in`'s is read.
void scale_picture(const ScreenPicture& in, int width, int height, ScreenPicture& out) {
    out.width = width;
    out.height = height;
    out.palette = in.palette;
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::vector<int> src_x(static_cast<std::size_t>(width));
    // The column map is the same for every row, so it is worked out once. From 320 to 960, outputs
    // 0..2 take source 0 and output 3 takes source 1.
    for (int x = 0; x < width; ++x)
        src_x[static_cast<std::size_t>(x)] = nearest_source(x, width, in.width);
    for (int y = 0; y < height; ++y) {
        const auto sy = static_cast<std::size_t>(nearest_source(y, height, in.height));
        const std::uint8_t* src = in.pixels.data() + sy * static_cast<std::size_t>(in.width);
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) dst[x] = src[src_x[static_cast<std::size_t>(x)]];
    }
}

// Gaps are not filled: with 0001 and 0007 present the next is 0008. Nothing is created here, so
// the same name comes back until a file is saved under it.
std::optional<std::string> next_screenshot_path(const std::string& dir) {
    namespace fs = std::filesystem;
    int highest = 0;
    std::error_code ec;
    // The `ec` overloads report errors without throwing; an error ends the scan with the highest
    // number found so far.
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exactly "starwriter-", four digits, ".png".
        if (name.size() != 19 || name.compare(0, 11, "starwriter-") != 0 || name.compare(15, 4, ".png") != 0)
            continue;
        int n = 0;
        bool digits = true;
        for (std::size_t i = 11; i < 15; ++i) {
            digits = digits && name[i] >= '0' && name[i] <= '9';
            n = n * 10 + (name[i] - '0');
        }
        if (digits && n > highest) highest = n;
    }
    // A fifth digit would no longer match the 19-character pattern above.
    if (highest >= 9999) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "starwriter-%04d.png", highest + 1);
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

}  // namespace host
