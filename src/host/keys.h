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

// Set-1 make codes of the keys that are not found by their character (key_for_character
// finds the main block's). The cursor block and the keypad share codes: the cursor keys,
// Home, End, Page Up/Down, Insert, Delete, the right Ctrl and Alt, the keypad's Enter and
// its slash come with 0xE0 before them.
inline constexpr std::uint8_t scan_esc = 0x01;
inline constexpr std::uint8_t scan_backspace = 0x0E;
inline constexpr std::uint8_t scan_tab = 0x0F;
inline constexpr std::uint8_t scan_enter = 0x1C;
inline constexpr std::uint8_t scan_ctrl = 0x1D;
inline constexpr std::uint8_t scan_left_shift = 0x2A;
inline constexpr std::uint8_t scan_slash = 0x35;  // with 0xE0: the keypad's slash
inline constexpr std::uint8_t scan_right_shift = 0x36;
inline constexpr std::uint8_t scan_keypad_star = 0x37;
inline constexpr std::uint8_t scan_alt = 0x38;
inline constexpr std::uint8_t scan_space = 0x39;
inline constexpr std::uint8_t scan_caps_lock = 0x3A;
inline constexpr std::uint8_t scan_f1 = 0x3B;  // F1..F10 follow one another
inline constexpr std::uint8_t scan_num_lock = 0x45;
inline constexpr std::uint8_t scan_scroll_lock = 0x46;
inline constexpr std::uint8_t scan_home = 0x47;     // keypad 7
inline constexpr std::uint8_t scan_up = 0x48;       // keypad 8
inline constexpr std::uint8_t scan_page_up = 0x49;  // keypad 9
inline constexpr std::uint8_t scan_keypad_minus = 0x4A;
inline constexpr std::uint8_t scan_left = 0x4B;  // keypad 4
inline constexpr std::uint8_t scan_keypad_5 = 0x4C;
inline constexpr std::uint8_t scan_right = 0x4D;  // keypad 6
inline constexpr std::uint8_t scan_keypad_plus = 0x4E;
inline constexpr std::uint8_t scan_end = 0x4F;        // keypad 1
inline constexpr std::uint8_t scan_down = 0x50;       // keypad 2
inline constexpr std::uint8_t scan_page_down = 0x51;  // keypad 3
inline constexpr std::uint8_t scan_insert = 0x52;     // keypad 0
inline constexpr std::uint8_t scan_delete = 0x53;     // keypad point
inline constexpr std::uint8_t scan_102nd = 0x56;      // the extra key beside the left Shift
inline constexpr std::uint8_t scan_f11 = 0x57;
inline constexpr std::uint8_t scan_f12 = 0x58;

// F1..F12 by number (1..12).
constexpr std::uint8_t scan_f(int n) {
    return static_cast<std::uint8_t>(n <= 10 ? scan_f1 + n - 1 : scan_f11 + n - 11);
}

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
