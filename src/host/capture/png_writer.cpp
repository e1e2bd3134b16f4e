// SPDX-License-Identifier: GPL-2.0-or-later
// PNG through libpng, made in memory and written in one checked piece. Frames are small;
// speed matters less than a correct file.
#include "host/capture/png_writer.h"

#include <png.h>

#include <string>

#include "host/errors.h"

namespace host {

namespace {
// libpng's own handlers print to stderr; the caller says what failed in one line.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings are dropped and encoding goes on; only errors end it, through the jump in quiet_error.
void quiet_warning(png_structp, png_const_charp) {}

// libpng hands over its output piece by piece; the io pointer is the vector given to
// png_set_write_fn, so the pieces join up there in order.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}
}  // namespace

std::vector<std::uint8_t> encode_indexed_png(int width, int height, const std::uint8_t* pixels,
                                             const std::vector<Rgb>& palette) {
    std::vector<std::uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw HostError("out of memory for a PNG picture");
    }
    // The direct call returns 0 and goes on; an error in a later libpng call jumps back here with
    // 1, and the libpng structures are freed before the throw.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw HostError("cannot make a PNG picture of " + std::to_string(width) + " x " + std::to_string(height));
    }
    png_set_write_fn(png, &bytes, append_bytes, nullptr);
    png_set_compression_level(png, 1);  // dumps are many; fast beats small
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) pal[i] = {palette[i][0], palette[i][1], palette[i][2]};
    png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    // Writes the signature and the chunks set so far, so the size and the palette must be in place
    // before it.
    png_write_info(png, info);
    // Rows lie one after another, a byte a pixel, without padding: at width 320, row 2 starts at
    // byte 640.
    for (int y = 0; y < height; ++y)
        png_write_row(png, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

void write_indexed_png(const std::string& path, int width, int height, const std::uint8_t* pixels,
                       const std::vector<Rgb>& palette, Existing existing) {
    // Encoding comes first, so a picture that cannot be made throws before the OutputFile exists.
    const std::vector<std::uint8_t> bytes = encode_indexed_png(width, height, pixels, palette);
    OutputFile out(path, existing);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

}  // namespace host
