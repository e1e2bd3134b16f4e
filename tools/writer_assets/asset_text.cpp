// Line reading and UTF-8 decoding for the writer's text assets.
#include "asset_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace writer_assets {

namespace {

// Decodes one line; nullopt if it is not well-formed UTF-8.
std::optional<std::u32string> decode(std::string_view bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // Number of bytes that must follow the lead byte; it also selects the entry of least
        // below.
        int extra = 0;
        char32_t c = 0;
        if (b0 < 0x80) {
            c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            c = b0 & 0x1Fu;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            c = b0 & 0x0Fu;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            c = b0 & 0x07u;
        } else {
            // 0x80..0xBF can only continue a character, and 0xF8..0xFF starts none.
            return std::nullopt;
        }
        // i + extra is the index of the character's last byte, so a line that ends in
        // mid-character is refused before the loop can read past it.
        if (i + static_cast<std::size_t>(extra) >= bytes.size()) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            // Each following byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            c = (c << 6) | (b & 0x3Fu);
        }
        // Overlong forms and surrogates are not UTF-8 either.
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // C0 AF would give 0x2F, which is below least[1] = 0x80. F4 90 80 80 would give 0x110000,
        // one past the last code point.
        if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out.push_back(c);
        i += 1 + static_cast<std::size_t>(extra);
    }
    return out;
}

}  // namespace

std::vector<TextLine> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, 0, std::string("cannot open: ") + std::strerror(errno));
    std::vector<TextLine> lines;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        auto text = decode(raw);
        if (!text) fail(path, number, "the line is not valid UTF-8");
        while (!text->empty() && (text->back() == U' ' || text->back() == U'\t' ||
                                  text->back() == U'\r'))
            text->pop_back();
        // Empty lines are kept with their numbers; skipping them is left to the caller.
        lines.push_back({number, std::move(*text)});
    }
    return lines;
}

std::string describe(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return "'" + utf8(c) + "'";
    char buf[16];
    // "U+", at most 8 hex digits and the final zero take 11 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

std::string utf8(char32_t c) {
    std::string s;
    // The value is not checked for surrogates or for being too large; code points that came
    // through decode have passed those tests.
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | (u >> 6));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        s += static_cast<char>(0xE0 | (u >> 12));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (u >> 18));
        s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
    return s;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    // Since decode refuses overlong forms, encoding its result gives back the same bytes.
    for (char32_t c : s) out += utf8(c);
    return out;
}

}  // namespace writer_assets
