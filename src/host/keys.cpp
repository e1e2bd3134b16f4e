// SPDX-License-Identifier: GPL-2.0-or-later
// Scan codes of the IBM PC keyboard (set 1, as port 60h delivers them).
#include "host/keys.h"

#include <array>
#include <cctype>

namespace host {

namespace {

struct Named {
    std::string_view name;
    KeyCode code;
};

// Set-1 make codes of the keys without a printable character, or with a name of their own.
// clang-format off
constexpr std::array<Named, 22> named_keys = {{
    {"esc", {scan_esc, 27}}, {"enter", {scan_enter, 13}}, {"space", {scan_space, ' '}}, {"tab", {scan_tab, 9}},
    {"backspace", {scan_backspace, 8}},
    {"f1", {scan_f(1), 0}}, {"f2", {scan_f(2), 0}}, {"f3", {scan_f(3), 0}}, {"f4", {scan_f(4), 0}},
    {"f5", {scan_f(5), 0}}, {"f6", {scan_f(6), 0}}, {"f7", {scan_f(7), 0}}, {"f8", {scan_f(8), 0}},
    {"f9", {scan_f(9), 0}}, {"f10", {scan_f(10), 0}}, {"f11", {scan_f(11), 0}}, {"f12", {scan_f(12), 0}},
    {"up", {scan_up, 0}}, {"down", {scan_down, 0}}, {"left", {scan_left, 0}}, {"right", {scan_right, 0}},
    {"escape", {scan_esc, 27}},
}};

// Main-block keys by unshifted character, top row to bottom row.
constexpr std::string_view row_chars[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
constexpr std::uint8_t row_first_scan[] = {0x02, 0x10, 0x1E, 0x2B};
// clang-format on

}  // namespace

std::optional<KeyCode> key_for_character(char character) {
    const auto c = static_cast<unsigned char>(character);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (character == ' ') return KeyCode{scan_space, ' '};
    char base = static_cast<char>(std::tolower(c));
    if (const auto at = shifted_characters.find(character); at != std::string_view::npos)
        base = unshifted_characters[at];
    for (std::size_t row = 0; row < 4; ++row) {
        if (const auto at = row_chars[row].find(base); at != std::string_view::npos)
            return KeyCode{static_cast<std::uint8_t>(row_first_scan[row] + at), static_cast<std::uint8_t>(c)};
    }
    return std::nullopt;
}

std::optional<KeyCode> key_by_name(std::string_view name) {
    for (const Named& k : named_keys)
        if (k.name == name) return k.code;
    if (name.size() == 1) return key_for_character(name[0]);
    return std::nullopt;
}

}  // namespace host
