// Indexed-colour PNG files, for frame dumps and screenshots.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/output_file.h"

namespace host {

using Rgb = std::array<std::uint8_t, 3>;

// A `width` x `height` image of palette indices with `palette` (up to 256 colours) as the
// bytes of a PNG file.
std::vector<std::uint8_t> encode_indexed_png(int width, int height, const std::uint8_t* pixels,
                                             const std::vector<Rgb>& palette);

// Writes that PNG to `path` as an OutputFile: a new file (screenshots), or with `existing`
// replacing what has the name (dumps). Throws HostError naming the file and the reason.
void write_indexed_png(const std::string& path, int width, int height, const std::uint8_t* pixels,
                       const std::vector<Rgb>& palette, Existing existing = Existing::refuse);

struct IndexedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<Rgb> palette;
};

// Reads a file written by write_indexed_png (8-bit palette PNG). Throws HostError.
IndexedImage read_indexed_png(const std::string& path);

// The VGA DAC's 6-bit component widened to 8 bits the way the card's output does it.
constexpr std::uint8_t widen_dac(std::uint8_t v) {
    return static_cast<std::uint8_t>((v << 2) | (v >> 4));
}

}  // namespace host
