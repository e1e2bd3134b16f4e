// SPDX-License-Identifier: GPL-2.0-or-later
// Parsing of `--keys` scripts.
#include "host/key_script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "host/errors.h"

namespace host {

namespace {

[[noreturn]] void bad(std::string_view token, std::string_view why) {
    throw HostError("--keys: bad token '" + std::string(token) + "': " + std::string(why));
}

// Expects a token that starts with '@' and never returns 0, which the caller keeps for the
// dialogue part. The value is parsed in 32 bits and widened, so adding 1 for a release cannot
// wrap.
std::uint64_t parse_pass(std::string_view token) {
    const std::string_view digits = token.substr(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) bad(token, "frame numbers go up to 4294967295");
    // The end check refuses trailing characters: "@12x" stops at the x.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        bad(token, "expected @N with a frame number N >= 1");
    if (n == 0) bad(token, "frame numbers start at 1");
    return n;
}

// The caller has already matched the 0x prefix. At most two digits pass, so the value fits a byte;
// "0x001" is refused although its value would fit.
std::uint8_t parse_raw(std::string_view token) {
    unsigned v = 0;
    const std::string_view hex = token.substr(2);
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (hex.empty() || hex.size() > 2 || ec != std::errc{} || end != hex.data() + hex.size())
        bad(token, "expected a raw byte 0x00..0xFF");
    return static_cast<std::uint8_t>(v);
}

}  // namespace

KeyScript parse_key_script(std::string_view text) {
    KeyScript script;
    std::uint64_t pass = 0;  // 0: still in the dialogue part
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Only trailing whitespace was left, so there is no token to read.
        if (start == i) break;
        const std::string_view token = text.substr(start, i - start);

        if (token[0] == '@') {
            const std::uint64_t n = parse_pass(token);
            // Repeating the same number is allowed; its bytes join the same pass.
            if (n < pass) bad(token, "frame numbers must not decrease");
            pass = n;
            continue;
        }
        if (pass == 0) {
            const auto key = key_by_name(token);
            if (!key) bad(token, "not a key name or a single printable character");
            script.dialogue.push_back(*key);
            continue;
        }
        // Tested before key names, and only with something after the prefix, so a plain "0" is
        // still the digit key.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            const std::uint8_t b = parse_raw(token);
            script.port.push_back({pass, b});
            // A raw 0x01 counts as Esc too, but gets no automatic release.
            script.presses_esc = script.presses_esc || b == scan_esc;
            continue;
        }
        const auto key = key_by_name(token);
        if (!key) bad(token, "not a key name, a single character or a raw byte 0xNN");
        // Only the make code is queued; for keys other than Esc a release has to be written as a
        // raw byte.
        script.port.push_back({pass, key->scan});
        if (key->scan == scan_esc) {
            // A tap: pressed in this pass, released in the next.
            script.port.push_back({pass + 1, static_cast<std::uint8_t>(scan_esc | 0x80)});
            script.presses_esc = true;
        }
    }
    // An Esc release is queued ahead of later tokens of its own pass, so the list can be out of
    // order. "@5 esc a" gives passes 5, 6, 5 and sorts to Esc, a, release. Stability keeps the
    // script's order within a pass.
    std::stable_sort(script.port.begin(), script.port.end(),
                     [](const PortByte& a, const PortByte& b) { return a.pass < b.pass; });
    // The keyboard sends one byte a pass, oldest first, and the show reads one a pass.
    std::uint64_t pass_read = 0;
    for (const PortByte& b : script.port) {
        // A byte is read no earlier than its own pass and no earlier than one pass after the byte
        // before it. For "@3 a b esc" the reads fall on passes 3, 4 and 5, so esc_pass is 5, not
        // 3.
        pass_read = std::max(pass_read + 1, b.pass);
        if (b.byte == scan_esc) {
            script.esc_pass = pass_read;
            break;
        }
    }
    return script;
}

}  // namespace host
