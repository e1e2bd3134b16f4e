// SPDX-License-Identifier: GPL-2.0-or-later
// The VGA text mode's 8 x 16 character set, for drawing the text screen on the host.
// Generated at build time by tools/unifont from Debian's GNU Unifont
// (/usr/share/unifont/unifont.hex) through the code-page-437 map in tools/common/cp437.h.
#pragma once

#include <array>
#include <cstdint>

namespace data {

// 256 glyphs of 16 rows; bit 7 of a row byte is the leftmost pixel.
extern const std::array<std::uint8_t, 256 * 16> cp437_font;

}  // namespace data
