// SPDX-License-Identifier: GPL-2.0-or-later
// scroller_assets: compiles the scroller's small font (ASCII-art glyphs) and its message
// (plain upper-case text) into the tables data::small_font and data::scroller_text.
//
//   scroller_assets FONT.txt TEXT.txt -o OUT.cpp
//
// Every limit the scroller relies on is checked here, because the scroller itself checks
// nothing: 43 glyphs of 8 x 8 pixels, exactly one of them blank, and a message of exactly
// 216 glyphs that the font can show. A fault prints FILE:LINE: message and exits 1.
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asset_text.h"

namespace {

// Glyph numbers run from 0 to glyph_count - 1, that is 0 to 42, so end_marker (50) cannot be
// mistaken for a glyph among the message bytes. With more than 50 glyphs that would no longer
// hold, since glyph 50 would look like the marker.
constexpr int glyph_count = 43;
constexpr int glyph_size = 8;
constexpr std::uint8_t set_pixel = 16;
constexpr std::size_t text_glyphs = 216;
constexpr std::uint8_t end_marker = 50;

using asset_text::Fault;

// The file's lines with trailing blanks (and a CR from a DOS editor) removed.
std::vector<asset_text::Line> read_lines(const std::string& path) {
    auto lines = asset_text::read_lines(path, asset_text::Trim::blanks);
    if (!lines) throw Fault{path, 0, "cannot open the file"};
    // What lines holds is not itself a local variable, so without the move the return would copy
    // the whole vector.
    return std::move(*lines);
}

// The character as it appears in the file, for messages: one UTF-8 sequence.
std::string char_at(const std::string& s, std::size_t i) {
    // i must stand on the first byte of a character; bytes of the form 10xxxxxx after it belong to
    // the same one. For the bytes C3 84 both are returned, so a message does not show half a
    // character.
    std::size_t end = i + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return s.substr(i, end - i);
}

std::string quoted(const std::string& c) {
    if (c == " ") return "space";
    if (c == "\t") return "a tab";
    return "'" + c + "'";
}

struct Glyph {
    char character;
    int line;  // of its header
    // Row by row from the top: pixel (x, y) is at y * 8 + x and holds 0 or set_pixel.
    std::array<std::uint8_t, glyph_size * glyph_size> pixels{};
    bool blank() const {
        for (auto p : pixels)
            if (p != 0) return false;
        return true;
    }
};

// "glyph C" names a printable character; "glyph space" the blank between words.
std::optional<char> glyph_header(const std::string& s) {
    const std::string prefix = "glyph ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Trailing blanks are already stripped from the line, so a bare space as the name would be
    // lost; the word "space" stands in for it.
    if (s.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string name = s.substr(prefix.size());
    if (name == "space") return ' ';
    // Holds the character to 0x21..0x7E whether char is signed or not, so that it is a valid index
    // into parse_text's table of 128. A letter such as Ä takes two bytes and already fails the
    // size test.
    if (name.size() == 1 && name[0] > ' ' && name[0] < 0x7F) return name[0];
    return std::nullopt;
}

// Works as a small state machine: a header opens a glyph and sets rows to 0, each pixel row raises
// rows, and the next header or the end of the file closes the glyph. The glyphs keep their file
// order, which gives them the numbers used in the message.
std::vector<Glyph> parse_font(const std::string& path) {
    const auto lines = read_lines(path);
    std::vector<Glyph> glyphs;
    int rows = glyph_size;  // rows read of the current glyph
    // Only too few rows can show up here, because a ninth row is refused as soon as it is read.
    // Before the first header there is no glyph to close and the call does nothing.
    auto finish_glyph = [&](int line) {
        if (!glyphs.empty() && rows != glyph_size) {
            const Glyph& g = glyphs.back();
            throw Fault{path, line,
                        "glyph " + quoted(std::string(1, g.character)) + " (line " + std::to_string(g.line) + ") has " +
                            std::to_string(rows) + " rows, expected " + std::to_string(glyph_size)};
        }
    };
    for (const auto& [number, text] : lines) {
        // A comment starts with ';' here because '#' is a pixel. Empty lines may stand inside a
        // glyph without counting as rows.
        if (text.empty() || text[0] == ';') continue;
        // Tested without the blank after the word, so that "glyph" alone or "glyphA" is reported
        // as a bad header and not as a faulty pixel row.
        if (text.rfind("glyph", 0) == 0) {
            finish_glyph(number);
            const auto c = glyph_header(text);
            if (!c)
                throw Fault{path, number,
                            "bad glyph header \"" + text +
                                "\": expected \"glyph C\" with one printable character C, or "
                                "\"glyph space\""};
            for (const auto& g : glyphs)
                if (g.character == *c)
                    throw Fault{path, number,
                                "a second glyph for " + quoted(std::string(1, *c)) + "; the first is at line " +
                                    std::to_string(g.line)};
            // Repeats are looked for first, so a 44th header that names a known character is
            // reported as a second glyph, not as one too many.
            if (glyphs.size() == glyph_count)
                throw Fault{path, number, "more than " + std::to_string(glyph_count) + " glyphs"};
            glyphs.push_back({*c, number, {}});
            rows = 0;
            continue;
        }
        if (glyphs.empty()) throw Fault{path, number, "pixel row before the first \"glyph C\" header"};
        Glyph& g = glyphs.back();
        const std::string name = quoted(std::string(1, g.character));
        if (rows == glyph_size)
            throw Fault{path, number, "glyph " + name + " has more than " + std::to_string(glyph_size) + " rows"};
        // Counts characters, not bytes: "###Ä####" is 8 wide although it has 9 bytes, so the fault
        // reported is the bad character and not a wrong width.
        std::size_t width = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
        if (width != glyph_size)
            throw Fault{path, number,
                        "glyph " + name + " row " + std::to_string(rows) + " has " + std::to_string(width) +
                            " pixels, expected " + std::to_string(glyph_size)};
        // x indexes bytes, yet it equals the column, because the bytes before it have all proved
        // to be '#' or '.'. Eight characters take at least 8 bytes, so text[x] stays inside the
        // row.
        for (std::size_t x = 0; x < glyph_size; ++x) {
            if (text[x] != '#' && text[x] != '.')
                throw Fault{path, number,
                            "glyph " + name + " row " + std::to_string(rows) + ": " + quoted(char_at(text, x)) +
                                " is neither '#' (set) nor '.' (clear)"};
            g.pixels[static_cast<std::size_t>(rows) * glyph_size + x] = text[x] == '#' ? set_pixel : std::uint8_t{0};
        }
        ++rows;
    }
    const int last = lines.empty() ? 1 : lines.back().number;
    // No header follows the last glyph, so its row count is checked here.
    finish_glyph(last);
    if (glyphs.size() != glyph_count)
        throw Fault{
            path, last,
            "the font has " + std::to_string(glyphs.size()) + " glyphs, expected " + std::to_string(glyph_count)};
    // Blankness is judged by the pixels, not the character, so this says nothing about whether a
    // space glyph exists. The pointer stays valid because the vector no longer grows.
    const Glyph* first_blank = nullptr;
    for (const auto& g : glyphs) {
        if (!g.blank()) continue;
        if (first_blank)
            throw Fault{path, g.line,
                        "glyph " + quoted(std::string(1, g.character)) + " is entirely clear, like glyph " +
                            quoted(std::string(1, first_blank->character)) + " (line " +
                            std::to_string(first_blank->line) + "); exactly one glyph must be blank"};
        first_blank = &g;
    }
    if (!first_blank) throw Fault{path, last, "no glyph is entirely clear; one must be blank"};
    return glyphs;
}

std::vector<std::uint8_t> parse_text(const std::string& path, const std::vector<Glyph>& font) {
    // Maps an ASCII code to its glyph number, or to -1 where the font has none. Moving a glyph
    // within the font file therefore changes the message bytes too.
    std::array<int, 128> index_of{};
    index_of.fill(-1);
    for (std::size_t i = 0; i < font.size(); ++i)
        index_of[static_cast<unsigned char>(font[i].character)] = static_cast<int>(i);

    std::vector<std::uint8_t> glyphs;
    int last_text_line = 0;
    for (const auto& [number, text] : read_lines(path)) {
        if (text.empty() || text[0] == '#') continue;
        // Non-zero once a text line has been seen, so a space goes between lines but not before
        // the first or after the last. Lines of 71, 71 and 72 characters give 214 + 2 = 216
        // glyphs.
        if (last_text_line != 0) {
            if (index_of[' '] < 0) throw Fault{path, number, "the font has no space glyph to join lines with"};
            glyphs.push_back(static_cast<std::uint8_t>(index_of[' ']));
        }
        last_text_line = number;
        std::size_t column = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if ((byte & 0xC0) == 0x80) continue;  // inside a multi-byte character
            ++column;
            // The range test has to come before the lookup, since a byte of 0x80 or more would
            // index past the table.
            const int g = byte < 0x80 ? index_of[byte] : -1;
            if (g < 0)
                throw Fault{
                    path, number,
                    quoted(char_at(text, i)) + " (column " + std::to_string(column) + ") is not in the small font"};
            glyphs.push_back(static_cast<std::uint8_t>(g));
        }
    }
    // Joining spaces count but the end marker does not: it is appended after this test, so the
    // result has 217 bytes.
    if (glyphs.size() != text_glyphs)
        throw Fault{
            path, last_text_line == 0 ? 1 : last_text_line,
            "the text has " + std::to_string(glyphs.size()) + " glyphs, expected " + std::to_string(text_glyphs)};
    glyphs.push_back(end_marker);
    return glyphs;
}

std::string generate(const std::vector<Glyph>& font, const std::vector<std::uint8_t>& text,
                     const std::string& font_path, const std::string& text_path) {
    std::ostringstream out;
    out << asset_text::generated_header("scroller_assets", {font_path, text_path})
        << "#include \"data/small_font.h\"\n\n"
        << "namespace data {\n\n"
        << "const std::array<std::uint8_t, small_glyph_count * small_glyph_bytes> small_font = "
           "{\n";
    // Prints 43 * 64 = 2752 values into an array whose size comes from names in the included
    // header, so a change of glyph count or size here has to be matched there.
    for (std::size_t i = 0; i < font.size(); ++i) {
        const Glyph& g = font[i];
        // Quoted, so that a backslash glyph cannot splice the next line into the comment.
        out << "    // " << i << ": " << quoted(std::string(1, g.character)) << "\n";
        for (int y = 0; y < glyph_size; ++y) {
            out << "   ";
            std::string art;
            for (int x = 0; x < glyph_size; ++x) {
                const auto p = g.pixels[static_cast<std::size_t>(y * glyph_size + x)];
                out << ' ' << (p < 10 ? " " : "") << static_cast<int>(p) << ',';
                art += p ? '#' : '.';
            }
            out << "  // " << art << "\n";
        }
    }
    out << "};\n\n";

    std::string message;
    // Stops short of the end marker, because 50 is no index into a font of 43 glyphs.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) message += font[text[i]].character;
    out << "// The message, then the end marker " << static_cast<int>(end_marker) << ":\n";
    // 216 characters give lines of 64, 64, 64 and 24.
    for (std::size_t i = 0; i < message.size(); i += 64) out << "//   \"" << message.substr(i, 64) << "\"\n";
    out << "const std::array<std::uint8_t, " << text.size() << "> scroller_text = {";
    for (std::size_t i = 0; i < text.size(); ++i)
        out << (i % 16 == 0 ? "\n   " : "") << ' ' << static_cast<int>(text[i]) << ',';
    out << "\n};\n\n}  // namespace data\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    return asset_text::run_tool(argc, argv, 2, "scroller_assets FONT.txt TEXT.txt -o OUT.cpp",
                                [](const std::vector<std::string>& in, const std::string& out_path) {
                                    const auto font = parse_font(in[0]);
                                    const auto text = parse_text(in[1], font);
                                    // The whole source is built before write_file is entered, so a
                                    // Fault from either parser comes before any writing.
                                    asset_text::write_file(out_path, generate(font, text, in[0], in[1]));
                                });
}
