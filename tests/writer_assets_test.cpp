// SPDX-License-Identifier: GPL-2.0-or-later
// The text writer's asset compiler: that it stops at the right line on bad drawings and
// bad text, and that the font and script it built from assets/ keep what the writer
// relies on (only its colours, a black blank, lit backgrounds kept apart from the letters
// by a gap, and the six pages of the show's shape).
#include "data/big_font.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string tool = STARWRITER_BINARY_DIR "/tools/writer_assets/writer_assets";
const std::string real_font = STARWRITER_SOURCE_DIR "/assets/big_font.txt";
const std::string real_script = STARWRITER_SOURCE_DIR "/assets/writer_script.txt";

// A glyph drawing: header and 18 rows, a 14 x 14 block with the cell's border empty.
std::string glyph(const std::string& name) {
    std::string s = "[" + name + "]\n";
    for (int y = 0; y < 18; ++y) s += (y < 2 || y > 15) ? std::string(18, '.') + "\n" : "..##############..\n";
    return s;
}

// Replaces row `row` (0-based) of the first glyph in `text` with `with`.
std::string with_row(std::string text, int row, const std::string& with) {
    std::size_t at = text.find('\n') + 1;
    for (int y = 0; y < row; ++y) at = text.find('\n', at) + 1;
    return text.replace(at, text.find('\n', at) - at, with);
}

// The character each glyph shows, in glyph order, from the font's headers.
std::vector<char> font_characters() {
    std::vector<char> chars;
    std::istringstream in(tool_runner::read_file(real_font));
    for (std::string line; std::getline(in, line);)
        if (line.size() == 3 && line[0] == '[' && line[2] == ']') chars.push_back(line[1]);
    return chars;
}

class WriterAssetsTool : public ::testing::Test {
protected:
    struct Result {
        int exit_code;
        std::string stderr_text;
        bool wrote_output;
    };

    Result run(const std::string& font, const std::string& script) {
        const fs::path out = dir_ / "out.cpp";
        fs::remove(out);
        const auto r = tool_runner::run_tool(tool, {font, script, "-o", out.string()});
        return {r.exit_code, r.output, fs::exists(out)};
    }

    std::string put(const std::string& name, const std::string& text) { return dir_.write(name, text).string(); }

    tool_runner::ScratchDir dir_;
};

TEST_F(WriterAssetsTool, RejectsBadInputAtItsLine) {
    const std::string two = glyph("A") + glyph("B");  // header lines 1 and 20
    struct Case {
        const char* what;
        std::string font;    // empty: the real font
        std::string script;  // empty: the real script
        int line;
        const char* message;
    };
    const std::string nine_lines = "@page\nA\nB\nC\nD\nE\nF\nG\nH\nI\n@end\n";
    const Case cases[] = {
        {"row too narrow", with_row(two, 4, std::string(17, '.')), "", 6, "17 pixels wide"},
        {"unknown pixel", with_row(two, 2, "..####x#######...."), "", 4, "unknown pixel 'x'"},
        {"glyph too short", glyph("A").substr(0, 4 + 19 * 10) + glyph("B"), "", 12, "ends after 10 rows"},
        {"duplicate character", glyph("A") + glyph("A"), "", 20, "'A' already has a glyph"},
        {"too few glyphs", two, "", 38, "holds 2 glyphs; it needs 46"},
        {"blank glyph not black", glyph(" ") + glyph("B"), "", 1, "must be all black"},
        {"character not in font", "", "@page\nHELLO~\n@end\n", 2, "'~' in column 6"},
        {"lower case", "", "; a comment\n@page\nhello\n@end\n", 3, "'h' in column 1"},
        {"line over 17", "", "@page\nABCDEFGHIJKLMNOPQR\n@end\n", 2, "18 characters"},
        {"page over 8 lines", "", nine_lines, 10, "more than 8 lines of text"},
        {"text below the 8th line", "", "@page\n\n\n\n\n\n\n\n\nA\n@end\n", 10, "screen line 9"},
        {"page shape", "", "\n@page\n\nHELLO\n@pause\n\n@end\n", 2,
         "page 1 is not in the show's shape: 1 line of text (6 expected)"},
        {"text after pause", "", "@page\nA\n@pause 2\nB\n@end\n", 4, "text after @pause"},
        {"no end", "", "@page\nA\n", 2, "does not end with @end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string font = c.font.empty() ? real_font : put("font.txt", c.font);
        const std::string script = c.script.empty() ? real_script : put("script.txt", c.script);
        const Result r = run(font, script);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.wrote_output);
        const std::string& bad = c.font.empty() ? script : font;
        EXPECT_EQ(r.stderr_text.rfind(bad + ":" + std::to_string(c.line) + ": ", 0), 0u) << r.stderr_text;
        EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << r.stderr_text;
    }
}

// Big font: only the writer's colours; the blank black; every other glyph has a stroke,
// a background in all five flash colours, and never a stroke pixel touching a lit one.
TEST(WriterAssetsData, BigFontKeepsItsColours) {
    const std::vector<char> chars = font_characters();
    ASSERT_EQ(chars.size(), 46u);
    auto pixel = [](int g, int x, int y) { return data::big_font[static_cast<std::size_t>(g * 324 + y * 18 + x)]; };
    for (int g = 0; g < 46; ++g) {
        SCOPED_TRACE(std::string("glyph [") + chars[static_cast<std::size_t>(g)] + "]");
        const bool blank = chars[static_cast<std::size_t>(g)] == ' ';
        std::array<bool, 5> lit{};
        bool stroke = false;
        std::string touching;  // first stroke pixel that touches a lit one, if any
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                const int p = pixel(g, x, y);
                ASSERT_TRUE(p == 0 || (p >= 51 && p <= 80)) << p << " at " << x << "," << y;
                if (blank) {
                    ASSERT_EQ(p, 0);
                }
                if (p >= 51 && p <= 55) lit[static_cast<std::size_t>(p - 51)] = true;
                if (p < 56) continue;
                stroke = true;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= 18 || ny >= 18) continue;
                        const int n = pixel(g, nx, ny);
                        if (n >= 51 && n <= 55 && touching.empty())
                            touching = std::to_string(x) + "," + std::to_string(y);
                    }
            }
        }
        EXPECT_EQ(touching, "") << "no black gap between stroke and background";
        if (blank) continue;
        EXPECT_TRUE(stroke);
        for (int k = 0; k < 5; ++k) EXPECT_TRUE(lit[static_cast<std::size_t>(k)]) << 51 + k;
    }
}

// What makes up a page of the writer script.
struct Shape {
    int bytes, glyphs, new_lines, text_lines, pauses, end_code;
    bool starts_with_new_line;
    bool operator==(const Shape&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Shape& p) {
        return o << "{bytes " << p.bytes << ", glyphs " << p.glyphs << ", new lines " << p.new_lines
                 << ", lines of text " << p.text_lines << ", pauses " << p.pauses << ", end code " << p.end_code
                 << ", starts with a new line " << p.starts_with_new_line << "}";
    }
};

// Writer script: the six pages of the show, every line of glyphs full, the pauses last.
TEST(WriterAssetsData, WriterScriptHasTheShowsShape) {
    const Shape expected[] = {
        {114, 102, 7, 6, 4, 51, true},  {112, 102, 7, 6, 2, 51, true},  {129, 119, 7, 7, 2, 51, true},
        {130, 119, 7, 7, 3, 51, false}, {147, 136, 7, 8, 3, 51, false}, {114, 102, 8, 6, 3, 53, false},
    };
    const std::vector<char> chars = font_characters();
    ASSERT_EQ(chars.size(), 46u);
    const auto& s = data::writer_script;
    std::size_t at = 0;
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        // The page: its bytes up to and including the first end code.
        std::vector<int> bytes;
        while (at < s.size()) {
            bytes.push_back(s[at++]);
            if (bytes.back() == 51 || bytes.back() == 53) break;
        }
        ASSERT_FALSE(bytes.empty());
        Shape got{static_cast<int>(bytes.size()), 0, 0, 0, 0, bytes.back(), bytes[0] == 50};
        std::size_t run = 0;  // pauses right before the end code
        while (run + 1 < bytes.size() && bytes[bytes.size() - 2 - run] == 52) ++run;
        // Lines: the glyphs between new lines (and the pauses or end code).
        std::vector<std::string> lines(1);
        for (std::size_t k = 0; k + 1 < bytes.size(); ++k) {
            const int b = bytes[k];
            if (b < 46) {
                ++got.glyphs;
                lines.back() += chars[static_cast<std::size_t>(b)];
            } else if (b == 50) {
                ++got.new_lines;
                lines.emplace_back();
            } else {
                EXPECT_EQ(b, 52) << "byte " << k;
                ++got.pauses;
            }
        }
        EXPECT_EQ(static_cast<int>(run), got.pauses) << "pauses stand only right before the end";
        for (std::size_t line = 0; line < lines.size(); ++line) {
            if (lines[line].empty()) continue;
            ++got.text_lines;
            EXPECT_EQ(lines[line].size(), 17u) << "line " << line;
            EXPECT_LT(line, 8u) << "glyphs below the eighth line";
            EXPECT_NE(lines[line].find_first_not_of(' '), std::string::npos) << "line " << line;
        }
        EXPECT_EQ(got, expected[page]);
    }
    // The script end is the last byte and the only 53.
    EXPECT_EQ(at, s.size());
    EXPECT_EQ(s.back(), 53);
}

}  // namespace
