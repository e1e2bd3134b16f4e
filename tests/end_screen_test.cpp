// SPDX-License-Identifier: GPL-2.0-or-later
// The end screen's converter and the compiled screen: a screen that would scroll, wrap,
// stop the DOS print string early or hold a character the text screen cannot show fails
// the build at its line, and the compiled screen is the asset in code page 437.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_text.h"
#include "data/cp437.h"
#include "data/end_screen.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

const std::string tool = STARWRITER_BINARY_DIR "/tools/end_screen/end_screen";

// Two header lines, then 25 screen lines (file lines 3..27). Line 3 is exactly 79 columns
// once its tabs are expanded: nine tabs reach column 72, seven blocks follow.
std::vector<std::string> fixture() {
    std::vector<std::string> lines{"; fixture screen", ";"};
    lines.push_back(std::string(9, '\t') + "███████");
    for (int i = 1; i < 25; ++i) lines.push_back("║ line ░▒▓ ═╗ \t·");
    return lines;
}

TEST(EndScreen, RejectsFaultsAtTheirLine) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<std::string>& lines);
        int line;  // 0: the input is good
        const char* says;
    };
    const Case cases[] = {
        {"25 lines, one of 79 columns", [](auto&) {}, 0, ""},
        {"26 lines", [](auto& l) { l.push_back("x"); }, 28, "only 25 rows"},
        {"80 columns after tab expansion", [](auto& l) { l[2] += "█"; }, 3, "80 columns"},
        {"a tab that reaches column 80", [](auto& l) { l[5] = std::string(75, ' ') + "\t"; }, 6, "80 columns"},
        {"a dollar sign", [](auto& l) { l[10] += " $5"; }, 11, "'$'"},
        {"a character outside code page 437", [](auto& l) { l[26] += "€"; }, 27,
         "U+20AC '€' at column 18 is not in code page 437"},
        {"a picture the console would act on", [](auto& l) { l[4] += "•"; }, 5, "control code"},
        {"malformed UTF-8", [](auto& l) { l[7] += "\xE2\x96"; }, 8, "malformed UTF-8"},
    };
    const tool_runner::ScratchDir dir;
    const fs::path out = dir / "out.cpp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = fixture();
        c.spoil(lines);
        const fs::path screen = dir.write_lines("screen.txt", lines);
        fs::remove(out);
        const auto r = tool_runner::run_tool(tool, {screen.string(), "-o", out.string()});
        if (c.line == 0) {
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_TRUE(fs::exists(out));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        const std::string where = screen.string() + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(r.output.rfind(where, 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(out)) << "no output after a fault";
    }
}

TEST(EndScreen, CompiledScreenIsTheAssetAndFitsTheTextScreen) {
    const std::string screen(data::end_screen, data::end_screen_length);
    EXPECT_EQ(data::end_screen[data::end_screen_length], '$');
    EXPECT_EQ(screen.find('$'), std::string::npos);

    // Split at CR LF, measuring each line as the console lays it out.
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\r') {
            ASSERT_LT(i + 1, screen.size()) << "a line break after the last line";
            ASSERT_EQ(screen[i + 1], '\n') << "CR without LF at byte " << i;
            lines.emplace_back();
            ++i;
            continue;
        }
        ASSERT_NE(screen[i], '\n') << "LF without CR at byte " << i;
        lines.back() += screen[i];
    }
    EXPECT_GE(lines.size(), 13u) << "the light-grey title takes the top 13 rows";
    EXPECT_LE(lines.size(), 25u);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::size_t column = 0;
        for (char c : lines[n]) column = c == '\t' ? (column / 8 + 1) * 8 : column + 1;
        EXPECT_LE(column, 79u) << "screen line " << n + 1;
    }

    // Read back into Unicode, the screen is the asset below its ';' header.
    std::ifstream in(STARWRITER_SOURCE_DIR "/assets/end_screen.txt", std::ios::binary);
    ASSERT_TRUE(in);
    std::vector<std::string> asset;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (asset.empty() && !l.empty() && l[0] == ';') continue;
        asset.push_back(l);
    }
    ASSERT_EQ(lines.size(), asset.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string back;
        for (char c : lines[n]) {
            const auto b = static_cast<unsigned char>(c);
            back += b == '\t' ? std::string("\t") : asset_text::utf8(cp437::to_unicode[b]);
        }
        EXPECT_EQ(back, asset[n]) << "screen line " << n + 1;
    }
}

}  // namespace
