// SPDX-License-Identifier: GPL-2.0-or-later
// The scroller's asset compiler and the tables it makes: faults in the font or the text
// fail the build at their line, and the compiled small font and scroller text keep the
// limits the scroller relies on without checking them itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/small_font.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// Runs the asset compiler as a separate program on generated font and text files, then checks the
// tables built into this test. The first test spoils one fresh pair of fixtures per case and
// compares exit code, message and output file. The second never starts the tool: it reads only the
// data from the header.
const std::string tool = STARWRITER_BINARY_DIR "/tools/scroller_assets/scroller_assets";

// A font of 43 glyphs in file order "space A..Z 0..9 . , ! ? - :", no blank lines: glyph k
// has its header on line 2 + 9k and its row y on line 3 + 9k + y. Only the space is blank.
const std::string font_chars = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,!?-:";

// Each glyph but the space gets one set pixel per row, at column (k + y) % 8, so none is blank by
// accident. The result has 1 + 43 * 9 = 388 lines.
std::vector<std::string> fixture_font() {
    std::vector<std::string> lines{"; fixture font"};
    for (std::size_t k = 0; k < font_chars.size(); ++k) {
        lines.push_back(k == 0 ? "glyph space" : "glyph " + font_chars.substr(k, 1));
        for (std::size_t y = 0; y < 8; ++y) {
            std::string row(8, '.');
            if (k != 0) row[(k + y) % 8] = '#';
            lines.push_back(row);
        }
    }
    return lines;
}

// For 'K', glyph 11, row 3 this gives 3 + 99 + 3 = 105. Row 0 minus 1 is the glyph's header. The
// character must be in font_chars, as a failed find is not caught.
int row_line(char c, int y) { return 3 + 9 * static_cast<int>(font_chars.find(c)) + y; }

// Line numbers count from 1, as in the tool's messages; the number is not range-checked.
std::string& line(std::vector<std::string>& lines, int number) { return lines[static_cast<std::size_t>(number - 1)]; }

// 100 + 1 (the line break) + 115 = 216 glyphs.
std::vector<std::string> fixture_text() {
    return {"# fixture text", std::string(100, 'A'), "", std::string(114, 'B') + "!"};
}

TEST(ScrollerAssets, RejectsFaultsAtTheirLine) {
    struct Case {
        const char* name;
        // Only lambdas without captures convert to this pointer, so a case must carry its values
        // in its own body.
        void (*spoil)(std::vector<std::string>& font, std::vector<std::string>& text);
        const char* file;  // "font" or "text"; nullptr: the inputs are good
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"good fixtures", [](auto&, auto&) {}, nullptr, 0, ""},
        {"lower-case letter", [](auto&, auto& t) { t[1][40] = 'q'; }, "text", 2,
         "'q' (column 41) is not in the small font"},
        {"character beyond ASCII", [](auto&, auto& t) { t[3].replace(0, 1, "\xC3\x84"); }, "text", 4,
         "'\xC3\x84' (column 1) is not in the small font"},
        {"215 glyphs", [](auto&, auto& t) { t[3].pop_back(); }, "text", 4, "215 glyphs"},
        {"217 glyphs, last line a comment",
         [](auto&, auto& t) {
             t[3] += "!";
             t.push_back("# end");
         },
         "text", 4, "217 glyphs"},
        {"row of 7 pixels", [](auto& f, auto&) { line(f, row_line('K', 3)).pop_back(); }, "font", row_line('K', 3),
         "row 3 has 7 pixels"},
        {"pixel neither set nor clear", [](auto& f, auto&) { line(f, row_line('?', 7))[2] = 'o'; }, "font",
         row_line('?', 7), "'o' is neither"},
        {"glyph of 7 rows", [](auto& f, auto&) { f.erase(f.begin() + row_line('Z', 7) - 1); }, "font", row_line('Z', 7),
         "has 7 rows"},
        {"second blank glyph",
         [](auto& f, auto&) {
             for (int y = 0; y < 8; ++y) line(f, row_line('-', y)) = "........";
         },
         "font", row_line('-', 0) - 1, "exactly one glyph must be blank"},
        {"42 glyphs", [](auto& f, auto&) { f.resize(f.size() - 9); }, "font", row_line(':', 0) - 2,
         "42 glyphs, expected 43"},
    };
    const tool_runner::ScratchDir dir;
    const fs::path out = dir / "out.cpp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's fault does not carry over into the next.
        auto font = fixture_font();
        auto text = fixture_text();
        c.spoil(font, text);
        const fs::path font_path = dir.write_lines("font.txt", font);
        const fs::path text_path = dir.write_lines("text.txt", text);
        // The good case writes this file, which would otherwise still be there when a later case
        // expects none.
        fs::remove(out);
        const auto r = tool_runner::run_tool(tool, {font_path.string(), text_path.string(), "-o", out.string()});
        if (!c.file) {
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_TRUE(fs::exists(out));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        const std::string where = (dir / (std::string(c.file) + ".txt")).string() + ":" + std::to_string(c.line) + ": ";
        // Searching backwards from position 0 can match only at the start, so the location must
        // open the output.
        EXPECT_EQ(r.output.rfind(where, 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(out)) << "no output after a fault";
    }
}

TEST(ScrollerAssets, CompiledTablesKeepTheScrollerLimits) {
    int blank_glyphs = 0;
    for (int g = 0; g < data::small_glyph_count; ++g) {
        bool blank = true;
        for (int i = 0; i < data::small_glyph_bytes; ++i) {
            const auto p = data::small_font[static_cast<std::size_t>(g * data::small_glyph_bytes + i)];
            EXPECT_TRUE(p == 0 || p == 16) << "glyph " << g << " byte " << i << " is " << int{p};
            blank = blank && p == 0;
        }
        blank_glyphs += blank;
    }
    EXPECT_EQ(blank_glyphs, 1);

    // The last byte is left out because it is no glyph number; it is checked on its own below.
    for (std::size_t i = 0; i + 1 < data::scroller_text.size(); ++i)
        EXPECT_LT(data::scroller_text[i], data::small_glyph_count) << "text byte " << i;
    EXPECT_EQ(data::scroller_text.back(), 50);
}

}  // namespace
