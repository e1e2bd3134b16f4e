// SPDX-License-Identifier: GPL-2.0-or-later
// UTF-8, for text that leaves the program for a terminal or a file and for the asset tools
// that read it: one code point to its bytes.
#pragma once

#include <cstdint>

namespace data {

// Writes `c` as UTF-8 into `out` (room for 4 bytes) and returns how many bytes it took.
constexpr int utf8_encode(char32_t c, char* out) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (u >> 12));
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (u >> 18));
    out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (u & 0x3F));
    return 4;
}

}  // namespace data
