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
    {"esc", {0x01, 27}}, {"enter", {0x1C, 13}}, {"space", {0x39, ' '}}, {"tab", {0x0F, 9}},
    {"backspace", {0x0E, 8}},
    {"f1", {0x3B, 0}}, {"f2", {0x3C, 0}}, {"f3", {0x3D, 0}}, {"f4", {0x3E, 0}},
    {"f5", {0x3F, 0}}, {"f6", {0x40, 0}}, {"f7", {0x41, 0}}, {"f8", {0x42, 0}},
    {"f9", {0x43, 0}}, {"f10", {0x44, 0}}, {"f11", {0x57, 0}}, {"f12", {0x58, 0}},
    {"up", {0x48, 0}}, {"down", {0x50, 0}}, {"left", {0x4B, 0}}, {"right", {0x4D, 0}},
    {"escape", {0x01, 27}},
}};

// Main-block keys by unshifted character, top row to bottom row.
constexpr std::string_view row_chars[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
constexpr std::uint8_t row_first_scan[] = {0x02, 0x10, 0x1E, 0x2B};
// clang-format on

}  // namespace

std::optional<KeyCode> key_for_character(char character) {
    const auto c = static_cast<unsigned char>(character);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (character == ' ') return KeyCode{0x39, ' '};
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
