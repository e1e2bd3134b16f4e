// SPDX-License-Identifier: GPL-2.0-or-later
// The text writer's timing and page changes, frame by frame on a fresh PC, and the start
// palette it fades from.
#include <gtest/gtest.h>

#include <vector>

#include "data/palette_table.h"
#include "effects/text_writer.h"
#include "fresh_pc.h"

using effects::text_writer;
using testing_support::dac_colour;
using testing_support::fresh_pc;

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// A font whose glyph g is filled with 56 + g (glyph 0 is all black).
std::vector<std::uint8_t> test_font() {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(data::big_glyph_count) * data::big_glyph_bytes);
    for (std::size_t i = 0; i < f.size(); ++i) {
        const auto g = i / data::big_glyph_bytes;
        // The remainder keeps each value within 56 to 80, a colour range the start palette sets:
        // glyph 3 gives 59, glyph 30 gives 61. Glyphs 25 apart look alike.
        f[i] = g == 0 ? 0 : static_cast<std::uint8_t>(56 + g % 25);
    }
    return f;
}

// Owns the script and font that the global text_writer only points into, so it must stay alive and
// in place while frames are stepped.
struct Writer {
    std::vector<std::uint8_t> script;
    std::vector<std::uint8_t> font = test_font();
    int frame = 0;

    explicit Writer(std::vector<std::uint8_t> s) : script(std::move(s)) {
        // The reset comes first, so that the palette and the pointers below are set on top of the
        // fresh state.
        fresh_pc();
        shell::set_start_palette();
        text_writer.script = script.data();
        text_writer.font = font.data();
    }
    void step() {
        ++frame;
        effects::step_text_writer();
    }
    // Takes an absolute frame number, counted from construction with the first step as frame 1; a
    // frame already reached steps nothing.
    void run_to(int f) {
        while (frame < f) step();
    }
};

constexpr std::uint8_t NL = data::code_new_line, END = data::code_page_end, PAUSE = data::code_pause,
                       SEND = data::code_script_end;

}  // namespace

TEST(TextWriter, ScriptTimingInFrames) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> script;
        int frame;                 // after this frame...
        std::uint16_t script_pos;  // ...the writer stands here
        std::uint16_t cursor_x, line_offset;
    };
    // A byte is taken every 4 frames from frame 4 on. A glyph moves the pen 18 pixels, 8 to 26 to
    // 44, and a new line adds 19 rows of 320 bytes, 6080. A pause taken in frame 4 replaces the
    // usual gap, so the next byte comes in frame 4 + 50 = 54.
    const Case cases[] = {
        {"nothing before frame 4", {5, 6, SEND}, 3, 0, 8, 0},
        {"first byte in frame 4", {5, 6, SEND}, 4, 1, 26, 0},
        {"next glyph 4 frames later", {5, 6, SEND}, 8, 2, 44, 0},
        {"new line", {NL, 5, SEND}, 4, 1, 8, 6080},
        {"pause: next byte 50 frames later, not 54", {PAUSE, 5, SEND}, 53, 1, 8, 0},
        {"pause over", {PAUSE, 5, SEND}, 54, 2, 26, 0},
        {"consecutive new lines leave empty lines", {NL, NL, NL, 5, SEND}, 12, 3, 8, 3 * 6080},
        {"script end restarts at byte 0", {5, SEND}, 8, 0, 8, 0},
        {"page end homes the pen", {5, 5, END, 5, SEND}, 12, 3, 8, 0},
    };
    for (const Case& c : cases) {
        // A new Writer for each case, because text_writer is global and would carry its position
        // over.
        Writer w(c.script);
        w.run_to(c.frame);
        EXPECT_EQ(text_writer.script_pos, c.script_pos) << c.what;
        EXPECT_EQ(text_writer.cursor_x, c.cursor_x) << c.what;
        EXPECT_EQ(text_writer.line_offset, c.line_offset) << c.what;
    }
}

TEST(TextWriter, GlyphReplacesItsWholeCellZerosIncluded) {
    Writer w({NL, 0, 3, SEND});
    // Filled after the Writer is built, since its constructor resets the PC. 0xEE is no value of
    // the test font, so any pixel still holding it was not drawn.
    machine::pc.vga.fill(0xEE);
    // Three bytes at 4 frames each: the new line, glyph 0 and glyph 3.
    w.run_to(12);
    for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 60; ++col) {
            const std::uint8_t p = machine::fb_read(static_cast<std::uint16_t>(row * 320 + col));
            const bool in_row = row >= 19 && row < 37;
            std::uint8_t expect = 0xEE;
            if (in_row && col >= 8 && col < 26) expect = 0;        // glyph 0, all black
            if (in_row && col >= 26 && col < 44) expect = 56 + 3;  // glyph 3
            ASSERT_EQ(p, expect) << row << "," << col;
        }
    }
}

// Follows one page change through its stages: 62 frames of fade, 76 of wipe, then a 50-frame delay
// before the next byte.
TEST(TextWriter, PageChangeFadesWipesAndResumes) {
    Writer w({5, END, 6, SEND});
    const Rgb full56 = dac_colour(56);
    EXPECT_EQ(full56, (Rgb{63, 63, 23}));
    w.run_to(8);  // page end taken in frame 8
    EXPECT_EQ(text_writer.fade_level, 1);
    EXPECT_EQ(dac_colour(56), full56) << "the page end's own frame leaves the colours alone";

    w.step();  // frame 9: level 1
    EXPECT_EQ(dac_colour(56), (Rgb{62, 62, 22}));
    w.run_to(8 + 62);  // the 62nd fade frame writes level 62
    // Each level takes one from every component and stops at 0: 63 - 62 leaves 1, while 23 ends at
    // 0.
    EXPECT_EQ(dac_colour(56), (Rgb{1, 1, 0}));
    EXPECT_EQ(dac_colour(57), (Rgb{0, 0, 0}));
    EXPECT_EQ(text_writer.fade_level, 0);
    EXPECT_EQ(text_writer.wipe_active, 1);
    EXPECT_EQ(text_writer.writer_delay, 50);

    // A non-zero fill lets the wipe's zeros show where it has been.
    machine::pc.vga.fill(9);
    int wipe_frames = 0;
    while (text_writer.wipe_active != 0) {
        w.step();
        ++wipe_frames;
        // The delay stands still during the wipe and starts to count down only after it.
        EXPECT_EQ(text_writer.writer_delay, 50);
        if (text_writer.wipe_active != 0) {
            EXPECT_EQ(dac_colour(56), (Rgb{1, 1, 0}));
        }
    }
    // 76 frames clear 152 rows, two a frame on average; rows 0 to 151 go and row 152 stays.
    EXPECT_EQ(wipe_frames, 76);
    EXPECT_EQ(dac_colour(56), full56) << "colours return in the last wipe frame";
    EXPECT_EQ(machine::fb_read(151 * 320 + 319), 0);
    EXPECT_EQ(machine::fb_read(152 * 320), 9);
    EXPECT_EQ(text_writer.wipe_offset, 0);

    // The next byte comes 50 frames after the last band: 188 frames after the page end.
    w.run_to(8 + 188 - 1);
    // 62 + 76 + 50 = 188, so the byte after the page end is still untaken in frame 195 and is read
    // in frame 196.
    EXPECT_EQ(text_writer.script_pos, 2);
    w.step();
    EXPECT_EQ(text_writer.script_pos, 3);
}

TEST(TextWriter, RealScriptFirstGlyphAtRow19Column8InFrame8) {
    fresh_pc();
    machine::pc.vga.fill(0xEE);
    for (int f = 1; f <= 7; ++f) effects::step_text_writer();
    // Only the new line has been taken by frame 7, so the cell's first pixel is still the fill.
    EXPECT_EQ(machine::fb_read(19 * 320 + 8), 0xEE);
    effects::step_text_writer();
    const std::uint8_t g = data::writer_script[1];
    ASSERT_EQ(data::writer_script[0], data::code_new_line);
    // Checked before g is used as an index into the font, where a glyph takes 18 x 18 = 324 bytes.
    ASSERT_LT(g, 46);
    for (int row = 0; row < 18; ++row)
        for (int col = 0; col < 18; ++col)
            ASSERT_EQ(machine::fb_read(static_cast<std::uint16_t>((19 + row) * 320 + 8 + col)),
                      data::big_font[g * 324u + static_cast<unsigned>(row * 18 + col)]);
}

TEST(StartPalette, SetsItsColoursAndLeavesTheDefaults) {
    fresh_pc();
    // Taken before the palette is set, to compare the colours it must leave alone.
    const auto defaults = machine::pc.dac.rgb;
    shell::set_start_palette();
    for (int c = 0; c < 256; ++c) {
        const auto i = static_cast<std::size_t>(3 * c);
        const bool from_table = (c >= 1 && c <= 15) || (c >= 32 && c <= 46) || (c >= 56 && c <= 80);
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint8_t expect = defaults[i + k];
            // The table has no entry for colour 0, so colour c starts at 3 * (c - 1): colour 56 at
            // byte 165.
            if (from_table) expect = data::palette_table_start[i - 3 + k];
            // These five lie outside the table's ranges but are set to black instead of keeping
            // their defaults.
            if (c >= 51 && c <= 55) expect = 0;
            ASSERT_EQ(machine::pc.dac.rgb[i + k], expect) << "colour " << c;
        }
    }
    EXPECT_EQ(dac_colour(16), (Rgb{0, 0, 0}));  // farthest stars unseen
    EXPECT_EQ(dac_colour(31), (Rgb{63, 63, 63}));
    EXPECT_EQ(dac_colour(46), (Rgb{60, 0, 0}));
    EXPECT_EQ(dac_colour(80), (Rgb{19, 11, 0}));
}
