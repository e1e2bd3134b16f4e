// SPDX-License-Identifier: GPL-2.0-or-later
// Keys by name: their set-1 scan codes (make codes; the break code is make | 0x80) and the
// character code the BIOS delivers for them (0 for keys without one). Shared by the key
// script and the window's keyboard mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace host {

struct KeyCode {
    std::uint8_t scan = 0;
    std::uint8_t character = 0;
};

inline constexpr std::uint8_t scan_esc = 0x01;

// Shift on the US keyboard's main block: each character of `shifted_characters` is typed
// with Shift on the key of the character at the same place in `unshifted_characters`.
inline constexpr std::string_view unshifted_characters = "1234567890-=[];'`\\,./";
inline constexpr std::string_view shifted_characters = "!@#$%^&*()_+{}:\"~|<>?";
static_assert(unshifted_characters.size() == shifted_characters.size());

// A named key ("esc", "enter", "space", "tab", "backspace", "f1".."f12", "up", "down",
// "left", "right") or a single printable character ('y', 'N', '3', '.').
std::optional<KeyCode> key_by_name(std::string_view name);

// The key that types `character` on a US keyboard (letters of either case, digits, the
// punctuation of the main block), or nothing.
std::optional<KeyCode> key_for_character(char character);

}  // namespace host
