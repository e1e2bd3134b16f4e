// SPDX-License-Identifier: GPL-2.0-or-later
// The 4:3 picture area, nearest-neighbour scaling, screenshot names and where they go.
#include "host/window/screenshot.h"

#include <png.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "host/errors.h"
#include "host/platform/files.h"

namespace host {

// Turns the emulated screen's picture into window geometry, scaled pixels and numbered PNG files.
// picture_rect fits the 4:3 area into a window. The picture can be enlarged in palette indices by
// nearest neighbour, or blended into packed RGB rows, for which sharp_axis works out each axis
// beforehand; write_rgb_png takes rows of that same layout. Saving walks a list of directories in
// order: the picture is written under a temporary name, then moved to the number after the highest
// in use, and the first directory where this succeeds ends the search.
PictureRect picture_rect(int width, int height) {
    PictureRect r;
    if (width <= 0 || height <= 0) return r;
    // Compared by cross-multiplying in 64 bits, so no fraction is lost and large sizes cannot
    // overflow. A window at least as wide as 4:3 keeps its full height: 1920 x 1080 gives (4320 +
    // 1) / 3 = 1440 columns, with x = 240.
    if (std::int64_t{width} * 3 >= std::int64_t{height} * 4) {
        r.h = height;
        r.w = static_cast<int>((std::int64_t{height} * 4 + 1) / 3);  // rounded to nearest
        if (r.w > width) r.w = width;
    } else {
        r.w = width;
        r.h = static_cast<int>((std::int64_t{width} * 3 + 2) / 4);
        if (r.h > height) r.h = height;
    }
    r.x = (width - r.w) / 2;
    r.y = (height - r.h) / 2;
    return r;
}

// Copies palette indices without mixing them, so the result stays a paletted picture. `out` must
// be a different object from `in`, whose size and pixels are still read after `out` has been
// resized.
void scale_picture(const ScreenPicture& in, int width, int height, ScreenPicture& out) {
    out.width = width;
    out.height = height;
    out.palette = in.palette;
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The source column depends on x alone, so it is worked out once here and not again for every
    // row.
    std::vector<int> src_x(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) src_x[static_cast<std::size_t>(x)] = nearest_source(x, width, in.width);
    for (int y = 0; y < height; ++y) {
        const auto sy = static_cast<std::size_t>(nearest_source(y, height, in.height));
        const std::uint8_t* src = in.pixels.data() + sy * static_cast<std::size_t>(in.width);
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) dst[x] = src[src_x[static_cast<std::size_t>(x)]];
    }
}

// For each output pixel, finds the first source pixel it shows and the share, in 256ths, of the
// one after it. A weight other than 0 guarantees that first + 1 is still inside the source, and
// callers rely on this to read that neighbour unchecked.
void sharp_axis(int out_size, int in_size, SharpAxis& axis) {
    axis.first.assign(static_cast<std::size_t>(std::max(out_size, 0)), 0);
    axis.weight.assign(axis.first.size(), 0);
    if (out_size <= 0 || in_size <= 0) return;
    const std::int64_t out = out_size, in = in_size;
    for (std::int64_t o = 0; o < out; ++o) {
        std::int64_t a = 0, w = 0;
        if (out >= in) {
            // Output pixel o covers source [o * in / out, (o + 1) * in / out): at most two
            // source pixels, the second by what lies past their edge.
            a = o * in / out;
            // One output pixel spans `in` of these units, so past / in is the second pixel's
            // share. Enlarging 2 to 5, output 2 has a = 4 / 5 = 0 and past = 6 - 5 = 1, hence w =
            // (256 + 1) / 2 = 128, an even mix.
            const std::int64_t past = (o + 1) * in - (a + 1) * out;  // in units of 1 / out
            if (past > 0 && a + 1 < in) w = (past * 256 + in / 2) / in;
        } else {
            // The centre of output pixel o in source pixels, less half a pixel, in 1 / 512ths.
            const std::int64_t p = ((2 * o + 1) * in * 256) / out - 256;
            // Shrinking 4 to 2, output 0 has p = 1024 / 2 - 256 = 256, so a = 0 and w = 128:
            // halfway between source pixels 0 and 1. Just two neighbours are mixed, however strong
            // the reduction.
            a = std::clamp<std::int64_t>(p / 512, 0, in - 1);
            if (p > 0 && a + 1 < in) w = p % 512 / 2;
        }
        // Rounding can reach a full 256 when the source is large: with in = 720 and past = 719, w
        // = 184424 / 720 = 256. That is the next pixel alone, so it is stored as such and weights
        // stay within 0 to 255.
        if (w >= 256) {
            ++a;
            w = 0;
        }
        axis.first[static_cast<std::size_t>(o)] = static_cast<int>(a);
        axis.weight[static_cast<std::size_t>(o)] = static_cast<std::uint16_t>(w);
    }
}

void scale_picture_sharp(const ScreenPicture& in, int width, int height, std::vector<std::uint8_t>& rgb) {
    SharpAxis xs, ys;
    sharp_axis(width, in.width, xs);
    sharp_axis(height, in.height, ys);
    // Entries beyond the end of a shorter palette stay 0, which is black.
    std::array<std::uint32_t, 256> lut{};
    for (std::size_t i = 0; i < in.palette.size() && i < lut.size(); ++i)
        lut[i] = std::uint32_t{in.palette[i][0]} << 16 | std::uint32_t{in.palette[i][1]} << 8 | in.palette[i][2];
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    const auto sample = [&](int x, int y) {
        return lut[in.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(in.width) +
                             static_cast<std::size_t>(x)]];
    };
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        const int sy = ys.first[static_cast<std::size_t>(y)];
        const std::uint32_t wy = ys.weight[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x) {
            const int sx = xs.first[static_cast<std::size_t>(x)];
            const std::uint32_t wx = xs.weight[static_cast<std::size_t>(x)];
            std::uint32_t c = sample(sx, sy);
            // The test does more than save work: in the last column the weight is 0 and sx + 1
            // would lie outside the row. The test on wy does the same for the last row.
            if (wx != 0) c = blend_pixel(c, sample(sx + 1, sy), wx);
            if (wy != 0) {
                std::uint32_t d = sample(sx, sy + 1);
                if (wx != 0) d = blend_pixel(d, sample(sx + 1, sy + 1), wx);
                c = blend_pixel(c, d, wy);
            }
            rgb[at++] = static_cast<std::uint8_t>(c >> 16);
            rgb[at++] = static_cast<std::uint8_t>(c >> 8);
            rgb[at++] = static_cast<std::uint8_t>(c);
        }
    }
}

namespace {
// Closes the file on every way out of write_rgb_png, exceptions included. The result of fclose is
// dropped, which is why the writer flushes and checks beforehand.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

void write_rgb_png(const std::string& path, int width, int height, const std::uint8_t* rgb) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) throw HostError("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw HostError("out of memory writing " + path);
    }
    // libpng reports an error by jumping back to this point, so it must be set before the first
    // call that writes. The second return frees libpng's structures and turns the error into an
    // exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw HostError("cannot write " + path);
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The last bytes may still sit in the stdio buffer, so a full disk may show up only here.
    if (std::fflush(f.get()) != 0) throw HostError("cannot write " + path);
}

// Gives one more than the highest number present and leaves gaps alone: 0001 and 0005 lead to
// 0006. A directory that cannot be read counts as empty. The name is not reserved, so the caller
// must move its file there without replacing.
std::optional<std::string> next_screenshot_path(const std::string& dir) {
    namespace fs = std::filesystem;
    int highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(platform::native_path(dir.empty() ? "." : dir), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = platform::utf8_path(it->path().filename());
        // Exactly "starwriter-", four digits, ".png".
        if (name.size() != 19 || name.compare(0, 11, "starwriter-") != 0 || name.compare(15, 4, ".png") != 0) continue;
        int n = 0;
        bool digits = true;
        for (std::size_t i = 11; i < 15; ++i) {
            digits = digits && name[i] >= '0' && name[i] <= '9';
            n = n * 10 + (name[i] - '0');
        }
        if (digits && n > highest) highest = n;
    }
    // The pattern has room for four digits only, and a longer name would not be recognised by the
    // next scan.
    if (highest >= 9999) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "starwriter-%04d.png", highest + 1);
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

// The order is the order of preference, since save_screenshot stops at the first directory that
// works.
std::vector<std::string> screenshot_dirs(const std::function<const char*(const char*)>& env) {
    std::vector<std::string> dirs = {"."};
    if (std::string pictures = platform::pictures_directory(env); !pictures.empty()) dirs.push_back(pictures);
    if (std::string home = platform::home_directory(env); !home.empty()) dirs.push_back(home);
    return dirs;
}

// `path` is set only on success. `note` collects the reason for each directory that failed, so it
// can be filled even when a later one worked.
SavedScreenshot save_screenshot(const std::vector<std::string>& dirs,
                                const std::function<void(const std::string&)>& write) {
    SavedScreenshot saved;
    for (const std::string& dir : dirs) {
        const std::string shown = dir == "." ? "the current directory" : dir;
        std::string part;
        // The temporary file is made in the target directory itself, so the final move is a rename
        // within one directory and no half-written picture appears under a screenshot name.
        const int fd = platform::create_unique(dir, ".starwriter-shot-", "", part);
        if (fd < 0) {
            saved.note += (saved.note.empty() ? "" : "; ") + shown + ": " + std::strerror(errno);
            continue;
        }
        platform::make_readable_like_new(fd);  // a screenshot is readable like any file the user makes
        platform::close(fd);
        std::string failure;
        try {
            write(part);
        } catch (const HostError& e) {
            failure = e.what();
        }
        // The move refuses to replace what is there: a file saved meanwhile by another run
        // takes its number, this one the next.
        for (int attempt = 0; failure.empty() && attempt < 100; ++attempt) {
            const auto path = next_screenshot_path(dir == "." ? "" : dir);
            if (!path) {
                failure = "no free screenshot number left (starwriter-9999.png exists)";
                break;
            }
            if (platform::rename_no_replace(part.c_str(), path->c_str())) {
                saved.path = *path;
                return saved;
            }
            // EEXIST leaves `failure` empty, so the loop scans the directory again for a new
            // number; other errors end it.
            if (errno != EEXIST) failure = std::strerror(errno);
        }
        if (failure.empty()) failure = "no free screenshot number found";
        // The temporary file is removed before the next directory is tried.
        platform::remove_file(part.c_str());
        saved.note += (saved.note.empty() ? "" : "; ") + shown + ": " + failure;
    }
    if (dirs.empty()) saved.note = "no directory to save in";
    return saved;
}

}  // namespace host
