// SPDX-License-Identifier: GPL-2.0-or-later
// unifont_cp437: builds the VGA text mode's 8 x 16 character set from GNU Unifont.
//
// Reads a Unifont .hex file (one glyph a line, "XXXX:bits", 32 hex digits for an 8 x 16
// glyph, 64 for a 16 x 16 one), picks the glyph of each code-page-437 byte through
// tools/common/cp437.h and writes data::cp437_font (256 glyphs x 16 row bytes, bit 7 the
// leftmost pixel) as a C++ source file. Bytes 0x00, 0x20 and 0xFF are blank cells on the
// VGA and are not looked up. Any fault prints "FILE:LINE: message" (or "FILE: message")
// to stderr and exits 1, so the build stops before a half-made font is written.
//
// Usage: unifont_cp437 UNIFONT_HEX -o OUTPUT_CPP

#include "asset_text.h"
#include "data/cp437.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using asset_text::code_point_name;
using asset_text::fail;

using Glyph = std::array<std::uint8_t, 16>;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Parses a run of hex digits; nullopt if any character is not one.
std::optional<std::uint32_t> parse_hex(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

// A 16-wide glyph has to lose half its columns. Symbols drawn narrow inside the wide cell
// (most of them) keep their exact shape: take the 8 columns centred on the ink. Only ink
// wider than 8 columns is squeezed, by OR-ing neighbouring column pairs so that thin
// strokes survive.
Glyph narrow_wide_glyph(const std::array<std::uint16_t, 16>& rows) {
    std::uint16_t ink = 0;
    for (std::uint16_t r : rows) ink = static_cast<std::uint16_t>(ink | r);
    Glyph out{};
    if (ink == 0) return out;
    int left = 0;  // column 0 is bit 15
    while (!(ink & (0x8000u >> left))) ++left;
    int right = 15;
    while (!(ink & (0x8000u >> right))) --right;
    const int span = right - left + 1;
    if (span <= 8) {
        int start = left - (8 - span) / 2;
        if (start < 0) start = 0;
        if (start > 8) start = 8;
        for (std::size_t y = 0; y < 16; ++y)
            out[y] = static_cast<std::uint8_t>((unsigned{rows[y]} >> (8 - start)) & 0xFFu);
        return out;
    }
    for (std::size_t y = 0; y < 16; ++y) {
        unsigned b = 0;
        for (int k = 0; k < 8; ++k) {
            const unsigned pair = (unsigned{rows[y]} >> (14 - 2 * k)) & 3u;
            if (pair) b |= 0x80u >> k;
        }
        out[y] = static_cast<std::uint8_t>(b);
    }
    return out;
}

struct Found {
    Glyph glyph;
    int line;
};

// Reads the hex file, checking every line's form, and keeps the glyphs of `wanted`.
std::map<char32_t, Found> read_unifont(const std::string& path, const std::map<char32_t, int>& wanted) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, 0,
             std::string("cannot open Unifont hex file: ") + std::strerror(errno) +
                 " (install Debian's unifont package or set STARWRITER_UNIFONT_HEX)");
    std::map<char32_t, Found> found;
    std::string text;
    int line_no = 0;
    long glyphs = 0;
    while (std::getline(in, text)) {
        ++line_no;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        const auto colon = text.find(':');
        if (colon == std::string::npos) fail(path, line_no, "expected \"CODEPOINT:GLYPHBITS\", found no ':'");
        const std::string_view cp_text(text.data(), colon);
        const std::string_view bits(text.data() + colon + 1, text.size() - colon - 1);
        const auto cp = cp_text.size() >= 4 && cp_text.size() <= 6 ? parse_hex(cp_text) : std::nullopt;
        if (!cp || *cp > 0x10FFFF)
            fail(path, line_no, "bad code point \"" + std::string(cp_text) + "\" (4 to 6 hex digits)");
        if (bits.size() != 32 && bits.size() != 64)
            fail(path, line_no,
                 code_point_name(*cp) + ": glyph has " + std::to_string(bits.size()) +
                     " hex digits, expected 32 (8 x 16) or 64 (16 x 16)");
        for (char c : bits)
            if (hex_digit(c) < 0) fail(path, line_no, code_point_name(*cp) + ": glyph bits hold a non-hex character");

        ++glyphs;
        const char32_t c = static_cast<char32_t>(*cp);
        if (!wanted.count(c)) continue;
        if (auto it = found.find(c); it != found.end())
            fail(path, line_no,
                 code_point_name(c) + " defined twice (first at line " + std::to_string(it->second.line) + ")");
        Glyph g{};
        if (bits.size() == 32) {
            for (std::size_t y = 0; y < 16; ++y) g[y] = static_cast<std::uint8_t>(*parse_hex(bits.substr(y * 2, 2)));
        } else {
            std::array<std::uint16_t, 16> wide{};
            for (std::size_t y = 0; y < 16; ++y)
                wide[y] = static_cast<std::uint16_t>(*parse_hex(bits.substr(y * 4, 4)));
            g = narrow_wide_glyph(wide);
        }
        found.emplace(c, Found{g, line_no});
    }
    if (in.bad()) fail(path, 0, std::string("read error: ") + std::strerror(errno));
    if (glyphs == 0) fail(path, 0, "no glyphs in the file (not a Unifont .hex file?)");
    return found;
}

bool blank_cell(int byte) { return byte == 0x00 || byte == 0x20 || byte == 0xFF; }

std::string render_source(const std::string& hex_path, const std::array<Glyph, 256>& font) {
    std::ostringstream o;
    o << "// Generated by tools/unifont (unifont_cp437) from " << hex_path << ".\n"
      << "// Do not edit: change the converter or the map in tools/common/cp437.h instead.\n"
      << "// The VGA text mode's code-page-437 character set, 8 x 16, bit 7 the leftmost "
         "pixel.\n"
      << "#include \"data/cp437_font.h\"\n\n"
      << "namespace data {\n\n"
      << "// clang-format off\n"
      << "const std::array<std::uint8_t, 256 * 16> cp437_font = {{\n";
    for (int i = 0; i < 256; ++i) {
        const char32_t c = cp437::to_unicode[static_cast<std::size_t>(i)];
        char head[64];
        std::snprintf(head, sizeof head, "    // %02X %s", static_cast<unsigned>(i), code_point_name(c).c_str());
        o << head;
        // Quoted, so that a backslash cannot end the comment line and swallow the next.
        if (!blank_cell(i)) o << " \"" << asset_text::utf8(c) << "\"";
        o << "\n    ";
        for (std::size_t y = 0; y < 16; ++y) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02X,", font[static_cast<std::size_t>(i)][y]);
            o << b << (y == 15 ? "\n" : " ");
        }
    }
    o << "}};\n"
      << "// clang-format on\n\n"
      << "}  // namespace data\n";
    return o.str();
}

// The font from the hex file, written as the generated source; any fault throws.
void convert(const std::string& hex_path, const std::string& out_path) {
    std::map<char32_t, int> wanted;  // code point -> code-page-437 byte
    for (int i = 0; i < 256; ++i)
        if (!blank_cell(i)) wanted.emplace(cp437::to_unicode[static_cast<std::size_t>(i)], i);

    const auto found = read_unifont(hex_path, wanted);

    std::array<Glyph, 256> font{};
    for (const auto& [c, byte] : wanted) {
        const auto it = found.find(c);
        if (it == found.end()) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "no glyph for %s, which code page 437 byte 0x%02X shows",
                          code_point_name(c).c_str(), static_cast<unsigned>(byte));
            fail(hex_path, 0, msg);
        }
        font[static_cast<std::size_t>(byte)] = it->second.glyph;
    }

    const std::string source = render_source(hex_path, font);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) fail(out_path, 0, std::string("cannot create: ") + std::strerror(errno));
    out << source;
    out.close();
    if (!out) {
        std::remove(out_path.c_str());
        fail(out_path, 0, "write failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    return asset_text::run_tool(
        argc, argv, 1, "unifont_cp437 UNIFONT_HEX -o OUTPUT_CPP",
        [](const std::vector<std::string>& in, const std::string& out_path) { convert(in[0], out_path); });
}
