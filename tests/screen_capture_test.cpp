// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's capture of the screen, retrace after retrace: the text screen drawn again
// only where it changed must be the screen as drawn from scratch in every frame (the cursor
// and blinking characters still blink), the rows it calls unchanged must be, and the frames
// converted from it must be the frames converted from the full picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fresh_machine.h"
#include "host/capture/video_frame.h"
#include "host/screen/picture.h"
#include "host/screen/text_render.h"
#include "machine/pc.h"

namespace {

// Writes straight into text memory, two bytes a cell, character first. With 80 columns, cell (24,
// 79) starts at byte (24 * 80 + 79) * 2 = 3998.
void put_cell(int row, int col, std::uint8_t ch, std::uint8_t attr) {
    const auto at = static_cast<std::size_t>(row * host::text_cols + col) * 2;
    machine::pc.text.cells[at] = ch;
    machine::pc.text.cells[at + 1] = attr;
}

// The pixels where the cursor's underline goes, at the cell (row, col).
std::vector<std::uint8_t> underline(const host::ScreenPicture& p, int row, int col) {
    // The result is palette indices, two scan lines of one cell's width, the top line first.
    std::vector<std::uint8_t> out;
    for (int y = 14; y < 16; ++y)
        for (int x = 0; x < host::text_cell_w; ++x)
            out.push_back(p.pixels[static_cast<std::size_t>((row * host::text_cell_h + y) * host::text_image_w +
                                                            col * host::text_cell_w + x)]);
    return out;
}

}  // namespace

// One capture object lives through all 70 frames of a run, so whatever it keeps from earlier
// frames is put to the test. Each frame is checked three ways: against a full redraw, against the
// previous frame for the rows called unchanged, and after conversion to YUV.
TEST(ScreenCapture, EachFrameIsTheScreenDrawnAfreshAndItsUnchangedRowsAreSo) {
    struct Case {
        const char* what;
        std::function<void(int frame)> step;  // what the program does before retrace `frame`
    };
    const std::vector<Case> cases = {
        {"nothing changes but the cursor's blink", [](int) {}},
        {"a character printed each frame, the cursor after it",
         [](int f) {
             // Frame 1 puts B in column 1 and the cursor in column 2. The 70 frames end before the
             // column would wrap at 80.
             put_cell(3, f % 80, static_cast<std::uint8_t>('A' + f % 26), 0x07);
             machine::pc.text.cursor_row = 3;
             machine::pc.text.cursor_col = static_cast<std::uint8_t>((f + 1) % 80);
         }},
        {"blinking characters standing still",
         [](int f) {
             // Written once, so later differences can come only from blinking. Bit 7 of both
             // attributes asks for the blink, and (24, 79) is the last cell of the screen.
             if (f == 1) {
                 put_cell(5, 10, 'X', 0x8E);
                 put_cell(24, 79, 0xDB, 0xF1);
             }
         }},
        {"the cursor moving within a row and between rows",
         [](int f) {
             // Frames divisible by 3 change the column and those divisible by 7 the row; frame 21
             // does both and moves the cursor to (21, 21).
             if (f % 3 == 0) machine::pc.text.cursor_col = static_cast<std::uint8_t>(f % 80);
             if (f % 7 == 0) machine::pc.text.cursor_row = static_cast<std::uint8_t>(f % 25);
         }},
        {"the cursor off the screen and back",
         [](int f) {
             // Row 30 lies below the 25 rows of the screen. Frames 1 to 4 have the cursor on row
             // 12, 5 to 9 on row 30, 10 to 14 on row 12 again.
             machine::pc.text.cursor_row = static_cast<std::uint8_t>((f / 5) % 2 ? 30 : 12);
             machine::pc.text.cursor_col = 40;
         }},
        {"only the attribute under the cursor changes",
         [](int f) {
             machine::pc.text.cursor_row = 8;
             machine::pc.text.cursor_col = 8;
             // The character stays the same while the attribute goes between steady 0x0C and
             // blinking 0x8A, so a comparison of characters alone would miss the change.
             put_cell(8, 8, 'k', static_cast<std::uint8_t>(f % 3 == 0 ? 0x0C : 0x8A));
         }},
        {"the screen scrolls up every ten frames",
         [](int f) {
             if (f % 10 != 0) return;
             auto& cells = machine::pc.text.cells;
             // 160 bytes are one row of 80 cells. Source and destination overlap, hence memmove.
             // The bottom row is then refilled with the same digits each time, so at frame 20 it
             // stays as it was while the row above it changes.
             std::memmove(cells.data(), cells.data() + 160, cells.size() - 160);
             for (int c = 0; c < 80; ++c) put_cell(24, c, static_cast<std::uint8_t>('0' + f % 10 + c % 7), 0x1F);
         }},
        {"to mode 13h, its palette flashing, and back to text",
         [](int f) {
             // Frames 20 to 44 are in mode 13h, and frame 45 is the first one back in text.
             if (f == 20) machine::set_video_mode(machine::mode_13h);
             if (f > 20 && f < 45) {
                 // On a screen 320 pixels wide, offset f * 321 is row f, column f: frame 21 writes
                 // byte 6741, which is 21 * 320 + 21. The palette entry changed next is the one
                 // this pixel uses.
                 machine::pc.vga[static_cast<std::size_t>(f * 321)] = static_cast<std::uint8_t>(f);
                 machine::pc.dac.rgb[3 * static_cast<std::size_t>(f)] = static_cast<std::uint8_t>(f % 64);
             }
             if (f == 45) {
                 machine::set_video_mode(machine::mode_text);
                 put_cell(0, 0, 'E', 0x87);
             }
         }},
    };
    const std::vector<host::RecordSize> sizes = {{320, 240}, {960, 720}};
    for (const Case& c : cases)
        for (const host::RecordSize size : sizes)
            for (const std::size_t buffer_count : {1u, 4u}) {
                SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " through " + std::to_string(buffer_count) + " buffers");
                // Every combination starts from a new machine, since the steps change the global
                // one.
                testing_support::fresh_machine(machine::mode_text);
                put_cell(0, 0, 'H', 0x0F);
                put_cell(12, 40, 'i', 0x4E);
                host::ScreenCapture capture;
                host::Yuv444Converter converter(size, 0);
                // The buffers only point into this one block, so it must outlive them and must not
                // be resized.
                std::vector<std::uint8_t> memory(buffer_count * converter.frame_bytes());
                std::vector<host::YuvBuffer> buffers(buffer_count);
                for (std::size_t i = 0; i < buffer_count; ++i)
                    buffers[i].bytes = memory.data() + i * converter.frame_bytes();
                host::ScreenPicture before, fresh;
                std::vector<std::size_t> column;
                std::vector<std::uint8_t> expected;
                for (int f = 1; f <= 70; ++f) {
                    SCOPED_TRACE("frame " + std::to_string(f));
                    c.step(f);
                    const host::ScreenPicture& p = capture.capture(static_cast<std::uint32_t>(f));
                    // No step runs between the two captures and both get the same frame number, so
                    // the blink phase is the same and the pictures must match exactly.
                    host::capture_screen(static_cast<std::uint32_t>(f), fresh);
                    ASSERT_EQ(p.width, fresh.width);
                    ASSERT_EQ(p.height, fresh.height);
                    ASSERT_TRUE(p.pixels == fresh.pixels);
                    ASSERT_TRUE(p.palette == fresh.palette);
                    // An empty same_rows makes no claim to check. After a change of size, as when
                    // the mode switches, row offsets in the two pictures no longer correspond.
                    if (!p.same_rows.empty() && before.width == p.width && before.height == p.height) {
                        ASSERT_EQ(p.same_rows.size(), static_cast<std::size_t>(p.height));
                        const auto w = static_cast<std::size_t>(p.width);
                        for (std::size_t r = 0; r < p.same_rows.size(); ++r) {
                            // Zero claims nothing: a row may be redrawn and come out the same.
                            // Only a row wrongly called unchanged is an error.
                            if (p.same_rows[r] == 0) continue;
                            ASSERT_EQ(std::memcmp(p.pixels.data() + r * w, before.pixels.data() + r * w, w), 0)
                                << "row " << r << " called unchanged";
                        }
                    }
                    before = p;
                    // With four buffers, frame 5 goes into buffer 1, which last held frame 1. A
                    // row unchanged since frame 4 may therefore still be out of date there, and
                    // the converter has to bring it up to date.
                    host::YuvBuffer& b = buffers[static_cast<std::size_t>(f) % buffer_count];
                    converter.convert(p, b);
                    // The reference is converted from the full redraw, so it owes nothing to the
                    // rows marked unchanged or to what a buffer held before.
                    host::to_yuv_frame(fresh, size, true, column, expected);
                    ASSERT_TRUE(std::vector<std::uint8_t>(b.bytes, b.bytes + converter.frame_bytes()) == expected);
                }
            }
}

TEST(ScreenCapture, TheCursorAndBlinkingCharactersStillBlink) {
    // A screen that never changes: what the recording shows of it must still blink.
    testing_support::fresh_machine(machine::mode_text);
    put_cell(2, 5, 'B', 0x8F);  // bright white, blinking
    // The cursor stands well away from the blinking character, so each can be checked by itself.
    machine::pc.text.cursor_row = 10;
    machine::pc.text.cursor_col = 20;
    host::ScreenCapture capture;
    struct Seen {
        std::uint32_t frame;
        bool cursor_shown, character_shown;
    };
    // The cursor changes every 8 frames and the character every 16: at frame 24 both are hidden,
    // at 32 both are back. The last entry sets where the loop ends, so frames must stay in
    // ascending order.
    const std::vector<Seen> table = {
        {0, true, true},    {7, true, true},    {8, false, true}, {15, false, true}, {16, true, false},
        {24, false, false}, {31, false, false}, {32, true, true}, {40, false, true},
    };
    // As long as what underline returns, two lines of a cell; a different length would make the
    // vectors unequal whatever the pixels.
    const std::vector<std::uint8_t> blank(2 * host::text_cell_w, 0);  // black background
    // Frames missing from the table are captured too, so the capture sees every retrace in turn,
    // as in a recording.
    for (std::uint32_t f = 0; f <= table.back().frame; ++f) {
        const host::ScreenPicture& p = capture.capture(f);
        for (const Seen& s : table) {
            if (s.frame != f) continue;
            SCOPED_TRACE("frame " + std::to_string(f));
            EXPECT_EQ(underline(p, 10, 20) != blank, s.cursor_shown);
            // One pixel other than index 0 anywhere in cell (2, 5) counts as the character being
            // shown; in its hidden phase the whole cell must be background.
            bool any = false;
            for (int y = 0; y < host::text_cell_h; ++y)
                for (int x = 0; x < host::text_cell_w; ++x)
                    any = any || p.pixels[static_cast<std::size_t>((2 * host::text_cell_h + y) * host::text_image_w +
                                                                   5 * host::text_cell_w + x)] != 0;
            EXPECT_EQ(any, s.character_shown);
        }
    }
}
