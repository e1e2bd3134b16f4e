// SPDX-License-Identifier: GPL-2.0-or-later
// The test build's keyboard: a key script in the grammar of the native host's --keys,
// parsed by the compiler into fixed tables. Before the first `@N` each token is one BIOS key
// for the questions and menus (a character or a key name); `@N` picks the N-th pass of the
// frame loop, and the tokens after it reach the keyboard port from that pass on (`esc` is a
// press and, one pass later, its release; `0xNN` is a raw byte).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

struct ScriptKey {
    std::uint8_t scan = 0;       // set-1 make code
    std::uint8_t character = 0;  // BIOS character code, 0 for keys without one
};

struct ScriptPortByte {
    std::uint32_t pass = 0;
    std::uint8_t byte = 0;
};

struct KeyScript {
    static constexpr std::size_t capacity = 64;
    ScriptKey dialogue[capacity]{};
    std::size_t dialogue_count = 0;
    ScriptPortByte port[capacity]{};  // in pass order
    std::size_t port_count = 0;
    const char* error = nullptr;  // why the script is not valid
};

namespace key_script_detail {

struct Named {
    const char* name;
    ScriptKey key;
};

// clang-format off
inline constexpr Named named_keys[] = {
    {"esc", {0x01, 27}}, {"enter", {0x1C, 13}}, {"space", {0x39, ' '}}, {"tab", {0x0F, 9}},
    {"backspace", {0x0E, 8}},
    {"f1", {0x3B, 0}}, {"f2", {0x3C, 0}}, {"f3", {0x3D, 0}}, {"f4", {0x3E, 0}},
    {"f5", {0x3F, 0}}, {"f6", {0x40, 0}}, {"f7", {0x41, 0}}, {"f8", {0x42, 0}},
    {"f9", {0x43, 0}}, {"f10", {0x44, 0}}, {"f11", {0x57, 0}}, {"f12", {0x58, 0}},
    {"up", {0x48, 0}}, {"down", {0x50, 0}}, {"left", {0x4B, 0}}, {"right", {0x4D, 0}},
    {"escape", {0x01, 27}},
};
// Main-block keys by unshifted character, top row to bottom row.
inline constexpr const char* row_chars[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
inline constexpr std::uint8_t row_first_scan[] = {0x02, 0x10, 0x1E, 0x2B};
inline constexpr const char shifted_from[] = "!@#$%^&*()_+{}:\"~|<>?";
inline constexpr const char shifted_to[] = "1234567890-=[];'`\\,./";
// clang-format on

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr bool same(const char* a, std::size_t n, const char* b) {
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != a[i]) return false;
    return b[n] == '\0';
}

constexpr int find(const char* s, char c) {
    for (int i = 0; s[i] != '\0'; ++i)
        if (s[i] == c) return i;
    return -1;
}

// The key of a token, or scan 0 if it names none.
constexpr ScriptKey key_by_name(const char* t, std::size_t n) {
    for (const Named& k : named_keys)
        if (same(t, n, k.name)) return k.key;
    if (n != 1) return {};
    const char c = t[0];
    if (c < 0x20 || c > 0x7E) return {};
    if (c == ' ') return {0x39, ' '};
    char base = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (const int at = find(shifted_from, c); at >= 0) base = shifted_to[at];
    for (int row = 0; row < 4; ++row)
        if (const int at = find(row_chars[row], base); at >= 0)
            return {static_cast<std::uint8_t>(row_first_scan[row] + at), static_cast<std::uint8_t>(c)};
    return {};
}

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace key_script_detail

constexpr KeyScript parse_key_script(const char* text) {
    using namespace key_script_detail;
    KeyScript s;
    std::uint32_t pass = 0;  // 0: still in the dialogue part
    const auto add_port = [&](std::uint32_t at, std::uint8_t byte) {
        if (s.port_count == KeyScript::capacity) {
            s.error = "too many keyboard-port bytes";
            return;
        }
        s.port[s.port_count++] = {at, byte};
    };
    std::size_t i = 0;
    while (text[i] != '\0' && s.error == nullptr) {
        while (is_space(text[i])) ++i;
        const std::size_t start = i;
        while (text[i] != '\0' && !is_space(text[i])) ++i;
        if (start == i) break;
        const char* t = text + start;
        const std::size_t n = i - start;

        if (t[0] == '@') {
            std::uint32_t v = 0;
            for (std::size_t k = 1; k < n; ++k) {
                if (t[k] < '0' || t[k] > '9' || v > 100000000u) {
                    s.error = "expected @N with a frame number N >= 1";
                    return s;
                }
                v = v * 10 + static_cast<std::uint32_t>(t[k] - '0');
            }
            if (n == 1 || v == 0) s.error = "frame numbers start at 1";
            if (v < pass) s.error = "frame numbers must not decrease";
            pass = v;
            continue;
        }
        if (pass == 0) {
            const ScriptKey key = key_by_name(t, n);
            if (key.scan == 0) s.error = "not a key name or a single printable character";
            else if (s.dialogue_count == KeyScript::capacity) s.error = "too many dialogue keys";
            else s.dialogue[s.dialogue_count++] = key;
            continue;
        }
        if (n > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            int v = 0;
            for (std::size_t k = 2; k < n; ++k) {
                const int d = hex_digit(t[k]);
                if (d < 0 || n > 4) {
                    s.error = "expected a raw byte 0x00..0xFF";
                    return s;
                }
                v = v * 16 + d;
            }
            add_port(pass, static_cast<std::uint8_t>(v));
            continue;
        }
        const ScriptKey key = key_by_name(t, n);
        if (key.scan == 0) {
            s.error = "not a key name, a single character or a raw byte 0xNN";
            break;
        }
        add_port(pass, key.scan);
        if (key.scan == 0x01) add_port(pass + 1, 0x81);  // a tap: released in the next pass
    }
    // Stable insertion sort by pass: a release lands after any press of its pass.
    for (std::size_t a = 1; a < s.port_count; ++a) {
        const ScriptPortByte b = s.port[a];
        std::size_t j = a;
        for (; j > 0 && s.port[j - 1].pass > b.pass; --j) s.port[j] = s.port[j - 1];
        s.port[j] = b;
    }
    return s;
}

}  // namespace dos
