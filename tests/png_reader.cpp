// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the program's palette PNGs back through libpng.
#include "png_reader.h"

#include <png.h>

#include <cstdio>
#include <memory>

#include "host/errors.h"

namespace testing_support {

namespace {
// Being the deleter of a unique_ptr, this runs on the way out by return or by throw, and not for a
// null pointer, so a failed fopen leads to no fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

host::ScreenPicture read_indexed_png(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw host::HostError("cannot read " + path);
    // With null handlers libpng uses its own error handling, which prints its message and jumps to
    // the setjmp point below.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw host::HostError("out of memory reading " + path);
    }
    host::ScreenPicture img;
    // An error in a later libpng call comes back here with a nonzero value. The file and the
    // picture are declared above this point, so the throw still destroys both.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw host::HostError("cannot read " + path);
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    // At 8 bits a row is one index byte per pixel, so rows can go into the picture unconverted;
    // smaller depths pack several pixels into a byte.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw host::HostError(path + " is not an 8-bit palette PNG");
    }
    img.width = static_cast<int>(png_get_image_width(png, info));
    img.height = static_cast<int>(png_get_image_height(png, info));
    png_colorp pal = nullptr;
    int n = 0;
    png_get_PLTE(png, info, &pal, &n);
    for (int i = 0; i < n; ++i) img.palette.push_back({pal[i].red, pal[i].green, pal[i].blue});
    img.pixels.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height));
    for (int y = 0; y < img.height; ++y)
        png_read_row(png, img.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width),
                     nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return img;
}

}  // namespace testing_support
