// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated PC at its boundary: the DAC's six bits and auto-increment, the video modes,
// the DOS console's control characters and scrolling, and the keyboard port's buffer while
// the keyboard interrupt is masked.
#include <gtest/gtest.h>

#include <string>

#include "fresh_machine.h"
#include "machine/pc.h"
#include "machine/vga_palette.h"

using namespace machine;
using testing_support::dac_colour;
using testing_support::fresh_machine;

namespace {

std::string row_text(int row) {
    std::string s;
    for (int c = 0; c < text_columns; ++c)
        s += static_cast<char>(pc.text.cells[static_cast<std::size_t>((row * text_columns + c) * 2)]);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

}  // namespace

TEST(Dac, MasksToSixBitsAndMovesOnAfterBlue) {
    fresh_machine();
    dac_write_index(255);
    for (int v : {0x41, 0x7F, 0xFF, 1, 2, 3}) dac_write_data(static_cast<std::uint8_t>(v));
    EXPECT_EQ(dac_colour(255), (std::array<std::uint8_t, 3>{1, 63, 63}));
    EXPECT_EQ(dac_colour(0), (std::array<std::uint8_t, 3>{1, 2, 3}));  // the index wrapped to 0
    dac_write_index(7);
    dac_write_data(5);
    dac_write_index(8);  // a new index restarts at red
    dac_write_data(9);
    EXPECT_EQ(dac_colour(7)[0], 5);
    EXPECT_EQ(dac_colour(8)[0], 9);
}

TEST(VideoMode, Mode13hClearsAndLoadsDefaultPaletteMode3ClearsText) {
    fresh_machine(mode_text);
    pc.vga[123] = 9;
    pc.dac.rgb[0] = 33;
    set_video_mode(mode_13h);
    EXPECT_EQ(pc.vga[123], 0);
    EXPECT_EQ(pc.dac.rgb, vga_default_palette);
    EXPECT_EQ(dac_colour(16), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(dac_colour(31), (std::array<std::uint8_t, 3>{63, 63, 63}));
    for (int c = 17; c <= 31; ++c) EXPECT_GT(dac_colour(c)[0], dac_colour(c - 1)[0]) << c;

    print_text("abc$");
    set_video_mode(mode_text);
    EXPECT_EQ(pc.text.cursor_row, 0);
    EXPECT_EQ(pc.text.cursor_col, 0);
    for (std::size_t i = 0; i < pc.text.cells.size(); i += 2) {
        ASSERT_EQ(pc.text.cells[i], ' ');
        ASSERT_EQ(pc.text.cells[i + 1], 0x07);
    }
}

TEST(Console, PrintsAsDosDoes) {
    struct Case {
        const char* text;
        int row, col;  // cursor after printing
        std::string row0, row1;
    };
    const Case cases[] = {
        {"hello$", 0, 5, "hello", ""},    {"ab\r\ncd$", 1, 2, "ab", "cd"},
        {"ab\ncd$", 1, 4, "ab", "  cd"},   // LF alone keeps the column
        {"ab\rX$", 0, 1, "Xb", ""},        // CR alone returns to column 0
        {"a\tb$", 0, 9, "a       b", ""},  // tab to the next 8-column stop
        {"\tx$", 0, 9, "        x", ""},  {"12345678\tx$", 0, 17, "12345678        x", ""},
        {"ab$cd$", 0, 2, "ab", ""},  // stops at the first '$'
    };
    for (const Case& c : cases) {
        fresh_machine(mode_text);
        print_text(c.text);
        EXPECT_EQ(pc.text.cursor_row, c.row) << c.text;
        EXPECT_EQ(pc.text.cursor_col, c.col) << c.text;
        EXPECT_EQ(row_text(0), c.row0) << c.text;
        EXPECT_EQ(row_text(1), c.row1) << c.text;
    }
}

TEST(Console, WrapsAtColumn80AndScrollsAtTheBottom) {
    fresh_machine(mode_text);
    print_text(std::string(81, 'x').append("$").c_str());
    EXPECT_EQ(pc.text.cursor_row, 1);
    EXPECT_EQ(pc.text.cursor_col, 1);

    fresh_machine(mode_text);
    std::string lines;
    for (int i = 0; i < 26; ++i) lines += "line" + std::to_string(i) + "\r\n";
    // Each row in a colour of its own, so that a row's attributes can be told from the
    // blank row's and from another row's.
    const auto row_colour = [](int row) { return static_cast<std::uint8_t>(0x10 + row); };
    for (int row = 0; row < text_rows; ++row)
        for (int col = 0; col < text_columns; ++col)
            pc.text.cells[static_cast<std::size_t>((row * text_columns + col) * 2 + 1)] = row_colour(row);
    print_text((lines + "$").c_str());
    EXPECT_EQ(row_text(0), "line2");  // two lines scrolled off
    EXPECT_EQ(row_text(23), "line25");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(pc.text.cursor_row, 24);
    // Rows move up with their attributes; each new bottom row is blank in light grey on
    // black (rows 23 and 24 are the two that came in).
    for (int row = 0; row < text_rows; ++row)
        for (int col = 0; col < text_columns; ++col) {
            const std::size_t cell = static_cast<std::size_t>(row * text_columns + col) * 2;
            ASSERT_EQ(int{pc.text.cells[cell + 1]}, int{row < 23 ? row_colour(row + 2) : text_default_attribute})
                << "row " << row << " col " << col;
        }
}

TEST(Keyboard, PortBuffersWhileMaskedAndBiosQueueOnlyWhenOpen) {
    fresh_machine();
    // Keyboard line open: a press goes to the BIOS queue, the port shows the last byte.
    key_press(0x15, 'y');
    key_release(0x15);
    EXPECT_EQ(pc.bios_keys.count, 1);
    EXPECT_EQ(read_key(), 'y');
    EXPECT_EQ(read_key_port(), 0x95);

    // Masked: no BIOS key; the port hands out the bytes one a read, oldest first, and then
    // keeps returning the last one.
    set_irq_mask(0x7A);
    key_press(0x01, 27);
    key_release(0x01);
    key_press(0x1E, 'a');
    EXPECT_EQ(pc.bios_keys.count, 0);
    const std::uint8_t expect[] = {0x01, 0x81, 0x1E, 0x1E, 0x1E};
    for (std::uint8_t e : expect) EXPECT_EQ(read_key_port(), e);

    // The keyboard's own buffer holds 16 bytes; more are lost, none of the first 16.
    for (int i = 0; i < 20; ++i) keyboard_send(static_cast<std::uint8_t>(0x10 + i));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(read_key_port(), 0x10 + i);
    EXPECT_EQ(read_key_port(), 0x10 + 15);
}

TEST(DosServices, ResizeAndExitAreRecorded) {
    fresh_machine();
    resize_memory(5125);
    dos_exit(0);
    EXPECT_EQ(pc.memory_paragraphs, 5125);
    EXPECT_TRUE(pc.exited);
    EXPECT_EQ(pc.exit_code, 0);
}
