// SPDX-License-Identifier: GPL-2.0-or-later
// The video modes and screen sizes the intro uses, the same on every machine under it (the
// emulated PC's interface and the DOS build's both include this).
#pragma once

#include <cstdint>

namespace machine {

inline constexpr std::uint8_t mode_text = 0x03;  // 80 x 25 colour text
inline constexpr std::uint8_t mode_13h = 0x13;   // 320 x 200, 256 colours

inline constexpr int screen_width = 320;
inline constexpr int screen_height = 200;
inline constexpr int text_columns = 80;
inline constexpr int text_rows = 25;
inline constexpr std::uint8_t text_default_attribute = 0x07;  // light grey on black

}  // namespace machine
