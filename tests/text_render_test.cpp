// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen as the host shows it: the code-page-437 font converted from GNU Unifont,
// the 720 x 400 VGA rendering (9-pixel cells, attributes, blink, cursor), the terminal
// printout, and the font converter's own checks on fixture hex files.
#include "host/screen/text_render.h"

#include "data/cp437.h"
#include "data/cp437_font.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Rows = std::array<std::uint8_t, 16>;

Rows glyph_of(int byte) {
    Rows r{};
    for (std::size_t y = 0; y < 16; ++y) r[y] = data::cp437_font[static_cast<std::size_t>(byte) * 16 + y];
    return r;
}

// --- the compiled-in font -------------------------------------------------------------

TEST(TextFont, KnownGlyphsComeFromUnifontThroughCodePage437) {
    struct Case {
        int byte;
        const char* rows;  // 16 row bytes in hex, as Unifont writes them
    };
    const Case cases[] = {
        {0x00, "00000000000000000000000000000000"}, {0x20, "00000000000000000000000000000000"},
        {0xFF, "00000000000000000000000000000000"},  // U+00A0, the VGA's blank 255
        {0x01, "000000003C4281A581A599423C000000"},  // U+263A
        {0x41, "0000000018242442427E424242420000"}, {0xB3, "08080808080808080808080808080808"},  // U+2502
        {0xC4, "00000000000000FF0000000000000000"},                                              // U+2500
        {0xDB, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},                                              // U+2588
        {0xDF, "FFFFFFFFFFFFFFFF0000000000000000"},                                              // U+2580
        {0xFE, "000000000000007F7F7F7F7F7F7F0000"},  // U+25A0, last: nothing shifted on the way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << c.byte);
        Rows want{};
        for (std::size_t y = 0; y < 16; ++y)
            want[y] = static_cast<std::uint8_t>(std::stoi(std::string(c.rows + 2 * y, 2), nullptr, 16));
        EXPECT_EQ(glyph_of(c.byte), want);
    }
    // Every other byte has ink: no glyph was lost or left zero.
    for (int b = 0; b < 256; ++b) {
        if (b == 0x00 || b == 0x20 || b == 0xFF) continue;
        EXPECT_NE(glyph_of(b), Rows{}) << "byte 0x" << std::hex << b << " is blank";
    }
}

// --- rendering ------------------------------------------------------------------------

struct Screen {
    std::vector<std::uint8_t> cells = std::vector<std::uint8_t>(host::text_screen_bytes);
    Screen() {
        for (std::size_t i = 0; i < cells.size(); i += 2) {
            cells[i] = 0x20;
            cells[i + 1] = 0x07;
        }
    }
    void put(int row, int col, std::uint8_t ch, std::uint8_t attr) {
        const auto i = static_cast<std::size_t>(row * host::text_cols + col) * 2;
        cells[i] = ch;
        cells[i + 1] = attr;
    }
    std::vector<std::uint8_t> render(host::TextCursor cursor = {}, bool blink_on = true) const {
        std::vector<std::uint8_t> img(host::text_image_w * host::text_image_h, 0xEE);
        host::render_text_screen(cells.data(), cursor, blink_on, img.data());
        return img;
    }
};

std::uint8_t px(const std::vector<std::uint8_t>& img, int row, int col, int x, int y) {
    return img[static_cast<std::size_t>((row * 16 + y) * host::text_image_w + col * 9 + x)];
}

TEST(TextRender, CellsTakeEightColumnsFromTheFontAndExtendLineDrawingIntoTheNinth) {
    struct Case {
        int row, col;
        std::uint8_t ch, attr;
        unsigned ninth_fg_rows;  // bit y set: column 8 of scanline y shows the foreground
    };
    const Case cases[] = {
        {0, 0, 'A', 0x1E, 0x0000},    {0, 1, 0xC4, 0x07, 0x0080},  // the horizontal line joins the next cell
        {0, 79, 0xDB, 0x4F, 0xFFFF},                               // full block: all nine columns
        {12, 40, 0xB2, 0x02, 0x0000},  // dark shade has ink in column 7 but is no line-drawing
        {13, 0, 0xC0, 0x30, 0x0080},   // first of 0xC0..0xDF
        {13, 1, 0xDF, 0x07, 0x00FF},   // last of 0xC0..0xDF: upper half block
        {24, 0, 0xDD, 0x0A, 0x0000},   // left half block: column 7 empty
        {24, 79, 0xDE, 0x5C, 0xFFFF},  // right half block
        {24, 78, 0xE0, 0x07, 0x0000},  // just past the range
    };
    Screen s;
    for (const Case& c : cases) s.put(c.row, c.col, c.ch, c.attr);
    const auto img = s.render();

    std::vector<bool> covered(img.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "char 0x" << std::hex << int{c.ch} << " at " << std::dec << c.row << ","
                                        << c.col);
        const std::uint8_t fg = c.attr & 0x0F, bg = (c.attr >> 4) & 0x07;
        const Rows g = glyph_of(c.ch);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 8; ++x) {
                const bool ink = g[static_cast<std::size_t>(y)] & (0x80 >> x);
                ASSERT_EQ(px(img, c.row, c.col, x, y), ink ? fg : bg) << "x " << x << " y " << y;
            }
            ASSERT_EQ(px(img, c.row, c.col, 8, y), (c.ninth_fg_rows >> y) & 1 ? fg : bg) << "y " << y;
            for (int x = 0; x < 9; ++x)
                covered[static_cast<std::size_t>((c.row * 16 + y) * host::text_image_w + c.col * 9 + x)] = true;
        }
    }
    // Every other cell is a space on black: the image holds nothing else.
    for (std::size_t i = 0; i < img.size(); ++i) {
        if (!covered[i]) {
            ASSERT_EQ(img[i], 0) << "pixel " << i % 720 << "," << i / 720;
        }
    }
}

TEST(TextRender, AttributeGivesColoursAndBit7Blinks) {
    struct Case {
        std::uint8_t attr;
        bool blink_on;
        std::uint8_t ink, paper;
    };
    const Case cases[] = {
        {0x07, true, 7, 0},   {0x07, false, 7, 0},  // not blinking: the phase changes nothing
        {0x1E, true, 14, 1},  {0x70, true, 0, 7},
        {0x4C, false, 12, 4}, {0xF0, true, 0, 7},  // bit 7 blinks; the background stays 7, not bright 15
        {0xF0, false, 7, 7},                       // blink phase off: background only
        {0x8F, true, 15, 0},  {0x8F, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "attr 0x" << std::hex << int{c.attr} << " blink " << c.blink_on);
        Screen s;
        s.put(3, 5, 0xDD, c.attr);  // left half block: ink in columns 0..3 only
        const auto img = s.render({}, c.blink_on);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 4; ++x) ASSERT_EQ(px(img, 3, 5, x, y), c.ink);
            for (int x = 4; x < 9; ++x) ASSERT_EQ(px(img, 3, 5, x, y), c.paper);
        }
    }
}

TEST(TextRender, VisibleCursorUnderlinesScanlines14And15InTheForeground) {
    struct Case {
        host::TextCursor cursor;
        std::uint8_t attr;  // of the cursor's cell
        bool blink_on;
        bool drawn;
    };
    const Case cases[] = {
        {{0, 0, true}, 0x07, true, true},
        {{24, 79, true}, 0x1E, true, true},
        {{10, 33, true}, 0x8F, false, true},  // a hidden blinking character keeps its cursor
        {{10, 33, false}, 0x07, true, false},
        {{25, 0, true}, 0x07, true, false},  // off the screen: nothing, and no stray write
        {{-1, 3, true}, 0x07, true, false},
        {{0, 80, true}, 0x07, true, false},
        {{3, -1, true}, 0x07, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << c.cursor.row << "," << c.cursor.col << " visible "
                                        << c.cursor.visible);
        Screen s;
        for (int col = 0; col < host::text_cols; ++col) s.put(0, col, 'x', 0x02);
        if (c.cursor.row >= 0 && c.cursor.row < 25 && c.cursor.col >= 0 && c.cursor.col < 80)
            s.put(c.cursor.row, c.cursor.col, 'M', c.attr);
        auto expected = s.render({}, c.blink_on);
        if (c.drawn)
            for (int y = 14; y < 16; ++y)
                for (int x = 0; x < 9; ++x)
                    expected[static_cast<std::size_t>((c.cursor.row * 16 + y) * 720 + c.cursor.col * 9 + x)] =
                        c.attr & 0x0F;
        EXPECT_EQ(s.render(c.cursor, c.blink_on), expected);
    }
}

TEST(TextRender, PaletteIsTheVgaTextColours) {
    const std::uint32_t rgb[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                                   0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& c = host::text_palette_rgb[i];
        EXPECT_EQ(std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2], rgb[i]) << i;
    }
}

// --- terminal printout ----------------------------------------------------------------

TEST(TextScreenToAnsi, PrintsColouredUtf8RowsWithAResetPerRow) {
    Screen s;
    s.put(0, 0, 'A', 0x07);
    s.put(0, 1, 0x01, 0x1E);  // smiley, yellow on blue
    s.put(0, 2, 0x00, 0x1E);  // character 0 prints as a space
    s.put(0, 3, 0xDB, 0x1E);
    // Row 1 opens with the attribute row 0 closed with: each row still sets its own colours.
    s.put(1, 1, 0xC9, 0x70);  // black on light grey
    s.put(1, 2, 0x82, 0xF4);  // blinking red on light grey
    s.put(1, 79, 0xE1, 0x09);
    const std::string sp76(76, ' ');
    const std::string expected = "\x1b[0;37;40mA\x1b[0;93;44m\u263A \u2588\x1b[0;37;40m" + sp76 + "\x1b[0m\n" +
                                 "\x1b[0;37;40m \x1b[0;30;47m\u2554\x1b[0;31;47;5m\u00E9\x1b[0;37;40m" + sp76 +
                                 "\x1b[0;94;40m\u00DF\x1b[0m\n";
    EXPECT_EQ(host::text_screen_to_ansi(s.cells.data(), 2), expected);

    struct Count {
        int rows_used, lines;
    };
    for (const Count r : {Count{0, 0}, Count{-3, 0}, Count{1, 1}, Count{25, 25}, Count{40, 25}}) {
        const std::string out = host::text_screen_to_ansi(s.cells.data(), r.rows_used);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), r.lines) << r.rows_used;
    }
}

// --- the font converter ---------------------------------------------------------------

class UnifontTool : public testing::Test {
protected:
    tool_runner::ScratchDir dir;

    // Runs the converter; returns its exit code and leaves its stderr in `err`.
    static int run(const fs::path& hex, const fs::path& out, std::string& err) {
        const auto r = tool_runner::run_tool(STARWRITER_BINARY_DIR "/tools/unifont/unifont_cp437",
                                             {hex.string(), "-o", out.string()});
        err = r.output;
        return r.exit_code;
    }

    static std::string hex_line(char32_t cp, const std::string& bits) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04X:", static_cast<unsigned>(cp));
        return buf + bits + "\n";
    }
    static std::string narrow_bits(const Rows& r) {
        std::string s;
        char b[4];
        for (std::uint8_t v : r) {
            std::snprintf(b, sizeof b, "%02X", v);
            s += b;
        }
        return s;
    }
    // A distinct 8-wide test pattern for each code-page byte.
    static Rows pattern(int byte) {
        Rows r{};
        r[0] = static_cast<std::uint8_t>(byte);
        for (std::size_t y = 1; y < 16; ++y) r[y] = static_cast<std::uint8_t>(byte * 7 + static_cast<int>(y) * 29);
        return r;
    }
    // A hex file holding every code-page-437 code point (and a little more) but `skip`.
    static std::string full_font(const std::vector<char32_t>& skip = {}) {
        std::string s = hex_line(0x0000, std::string(64, 'F'));  // the VGA's blanks stay blank
        s += hex_line(0x0020, std::string(32, 'F'));
        s += hex_line(0x00A0, std::string(32, 'F'));
        s += hex_line(0x0250, std::string(32, '1'));  // not in the code page
        for (int b = 1; b < 255; ++b) {
            const char32_t cp = cp437::to_unicode[static_cast<std::size_t>(b)];
            if (b == 0x20 || std::count(skip.begin(), skip.end(), cp)) continue;
            s += hex_line(cp, narrow_bits(pattern(b)));
        }
        return s;
    }
    // The 4,096 row bytes of a generated source, comments stripped.
    static std::vector<int> table_of(const fs::path& cpp) {
        std::ifstream in(cpp);
        std::vector<int> bytes;
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find("//"));
            for (std::size_t p = line.find("0x"); p != std::string::npos; p = line.find("0x", p + 2))
                bytes.push_back(std::stoi(line.substr(p + 2, 2), nullptr, 16));
        }
        return bytes;
    }
};

TEST_F(UnifontTool, ConvertsNarrowGlyphsAndNarrowsWideOnes) {
    // Wide (16 x 16) glyphs for a few bytes: one scanline of ink each, the rest empty.
    struct Wide {
        int byte, y;
        std::uint16_t row16;
        std::uint8_t row8;
    };
    const Wide wides[] = {
        {0x01, 5, 0x0FF0, 0xFF},                           // ink in the centre 8 columns: kept exactly
        {0x02, 3, 0x0810, 0x81}, {0x0D, 9, 0x0038, 0x38},  // narrow ink off-centre: window centred on it
        {0x0E, 2, 0x0003, 0x03},                           // at the right edge: window clamps to columns 8..15
        {0x0B, 7, 0xC000, 0xC0},                           // at the left edge: columns 0..7
        {0x0C, 8, 0x7000, 0x70},                           // near the left edge: window clamps to columns 0..7
        {0x05, 8, 0x0380, 0x38},                           // mid-cell: window centred on the ink
        {0x03, 4, 0xC003, 0x81},                           // ink 16 wide: neighbouring column pairs OR-ed
        {0x04, 6, 0x1248, 0x5A}, {0x0F, 0, 0x0000, 0x00},  // wide and empty
    };
    std::vector<char32_t> wide_cps;
    for (const Wide& w : wides) wide_cps.push_back(cp437::to_unicode[static_cast<std::size_t>(w.byte)]);
    std::string hex = full_font(wide_cps);
    for (const Wide& w : wides) {
        std::string bits;
        for (int y = 0; y < 16; ++y) {
            char b[8];
            std::snprintf(b, sizeof b, "%04X", y == w.y ? unsigned{w.row16} : 0u);
            bits += b;
        }
        hex += hex_line(cp437::to_unicode[static_cast<std::size_t>(w.byte)], bits);
    }
    const fs::path in = dir.write("font.hex", hex), out = dir / "cp437_font.cpp";
    std::string err;
    ASSERT_EQ(run(in, out, err), 0) << err;
    EXPECT_EQ(err, "");

    std::ifstream src(out);
    std::string first;
    std::getline(src, first);
    EXPECT_NE(first.find("unifont_cp437"), std::string::npos) << first;
    EXPECT_NE(first.find(in.string()), std::string::npos) << first;

    const std::vector<int> table = table_of(out);
    ASSERT_EQ(table.size(), 256u * 16u);
    auto row = [&](int byte, int y) { return table[static_cast<std::size_t>(byte * 16 + y)]; };
    for (int b : {0x00, 0x20, 0xFF})
        for (int y = 0; y < 16; ++y) EXPECT_EQ(row(b, y), 0) << "blank byte " << b;
    for (const Wide& w : wides)
        for (int y = 0; y < 16; ++y)
            EXPECT_EQ(row(w.byte, y), y == w.y ? w.row8 : 0) << "wide byte " << w.byte << " y " << y;
    for (int b = 1; b < 255; ++b) {
        const auto is_wide = [b](const Wide& w) { return w.byte == b; };
        if (b == 0x20 || std::any_of(std::begin(wides), std::end(wides), is_wide)) continue;
        for (int y = 0; y < 16; ++y) ASSERT_EQ(row(b, y), pattern(b)[static_cast<std::size_t>(y)]) << "byte " << b;
    }
}

TEST_F(UnifontTool, FaultsNameTheFileAndLineAndWriteNothing) {
    struct Case {
        const char* what;
        std::string text;   // empty: no file at all
        std::string where;  // after the file name
        std::string message;
    };
    const std::string good = full_font();
    // The line after the last of `good`.
    char after_good[32];
    std::snprintf(after_good, sizeof after_good,
                  ":%d: ", static_cast<int>(std::count(good.begin(), good.end(), '\n')) + 1);
    const Case cases[] = {
        {"missing file", "", ": ", "cannot open"},
        {"missing code point", full_font({0x2302}), ": ", "no glyph for U+2302, which code page 437 byte 0x7F"},
        {"no glyphs", "\n\n", ": ", "no glyphs"},
        {"no colon", "0041 0000\n" + good, ":1: ", "no ':'"},
        {"bad code point", hex_line(0x41, std::string(32, '0')) + "12G4:" + std::string(32, '0') + "\n" + good,
         ":2: ", "bad code point"},
        {"odd glyph width", good + hex_line(0x263B, std::string(48, '0')), after_good,
         "U+263B: glyph has 48 hex digits"},
        {"non-hex bits", hex_line(0x41, std::string(31, '0') + "x") + good, ":1: ", "non-hex"},
        {"duplicate", good + hex_line(0x41, std::string(32, '0')), after_good, "U+0041 defined twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = c.text.empty() ? dir / "absent.hex" : dir.write("font.hex", c.text);
        const fs::path out = dir / "cp437_font.cpp";
        std::string err;
        EXPECT_EQ(run(in, out, err), 1);
        EXPECT_EQ(err.rfind(in.string() + c.where, 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(!err.empty() && err.back() == '\n') << "one line ending in a newline";
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
