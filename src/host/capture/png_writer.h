// SPDX-License-Identifier: GPL-2.0-or-later
// Indexed-colour PNG files, for frame dumps and screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "host/screen/picture.h"

namespace host {

// A `width` x `height` image of palette indices with `palette` (up to 256 colours) as the
// bytes of a PNG file.
std::vector<std::uint8_t> encode_indexed_png(int width, int height, const std::uint8_t* pixels,
                                             const std::vector<Rgb>& palette);

// Writes that PNG to `path` as an OutputFile: a new file (screenshots), or with `existing`
// replacing what has the name (dumps). Throws HostError naming the file and the reason.
void write_indexed_png(const std::string& path, int width, int height, const std::uint8_t* pixels,
                       const std::vector<Rgb>& palette, Existing existing = Existing::refuse);

}  // namespace host
