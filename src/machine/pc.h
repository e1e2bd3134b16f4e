// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated PC the intro runs on: the VGA (frame buffer, DAC, retrace), the text screen,
// the keyboard controller's data port and the BIOS key queue, the interrupt controller's
// mask, and the DOS services the intro calls. Plain state, one instance (`pc`), so a test
// can start from a fresh machine with `pc = Pc{}`.
//
// The intro talks to the PC only through the functions below, as a DOS program talks to
// ports and interrupts. Whatever needs the real computer (presenting a retrace, waiting for a
// key, files) goes to the Host, which src/host provides.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/modes.h"
#include "machine/vga_palette.h"

namespace machine {

// The VGA's colour look-up table. A write to the index port selects a colour; each write to
// the data port stores one 6-bit component, and after blue the index moves on by one.
struct Dac {
    std::array<std::uint8_t, 768> rgb{};
    std::uint8_t write_index = 0;
    std::uint8_t component = 0;  // 0 red, 1 green, 2 blue
};

using TextCells = std::array<std::uint8_t, text_columns * text_rows * 2>;

// A program under DOS starts on the screen DOS left it: blank cells in light grey on black.
// Printing keeps each cell's attribute, so a screen of zero attributes would print black on
// black.
constexpr TextCells blank_text_cells() {
    TextCells cells{};
    for (std::size_t i = 0; i < cells.size(); i += 2) {
        cells[i] = ' ';
        cells[i + 1] = text_default_attribute;
    }
    return cells;
}

// 80 x 25 cells of character and attribute at segment B800h, and the BIOS cursor.
struct TextScreen {
    TextCells cells = blank_text_cells();
    std::uint8_t cursor_row = 0;
    std::uint8_t cursor_col = 0;
};

// What port 60h returns. While the keyboard interrupt is masked, nobody takes the bytes the
// keyboard sends, and the keyboard's own 16-byte buffer holds them: each read of the port
// takes the oldest; with nothing new the port keeps returning the last byte.
struct KeyboardPort {
    std::array<std::uint8_t, 16> fifo{};
    std::uint8_t head = 0;
    std::uint8_t count = 0;
    std::uint8_t last = 0;
};

// The BIOS type-ahead buffer: 16 keys of (scan code << 8 | character code).
struct BiosKeyQueue {
    std::array<std::uint16_t, 16> keys{};
    std::uint8_t head = 0;
    std::uint8_t count = 0;
};

// DOS error codes (INT 21h, AX with the carry flag set).
inline constexpr int dos_file_not_found = 2;
inline constexpr int dos_access_denied = 5;
inline constexpr int dos_invalid_handle = 6;

// DOS's standard error handle.
inline constexpr int dos_stderr = 2;

// The real computer under the emulated PC.
class Host {
public:
    // A vertical retrace begins: present the screen, let the time of one refresh pass.
    virtual void retrace() = 0;
    // The program waits in the BIOS key read and the queue is empty: deliver a key (through
    // key_press) or let time pass. Called again until a key arrives.
    virtual void wait_for_key() = 0;
    // DOS handle services on the host's files. A failed create returns -1; a write returns
    // the bytes written (handle 2 is standard error, where a DOS program's error lines go).
    // An open is for reading; it returns a handle or a negative DOS error code, a read the
    // bytes read (0 at the end of the file) or a negative DOS error code.
    virtual int file_create(const char* name) = 0;
    virtual int file_open(const char* name) = 0;
    virtual int file_read(int handle, std::uint8_t* data, std::uint16_t count) = 0;
    virtual std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) = 0;
    virtual void file_close(int handle) = 0;
    virtual void file_delete(const char* name) = 0;

protected:
    ~Host() = default;
};

struct Pc {
    // Segment A000h: mode 13h shows the first 64,000 bytes. The whole 64 KiB segment is
    // there, so a 16-bit offset always lands inside it, as on the real card.
    std::array<std::uint8_t, 65536> vga{};
    Dac dac{vga_text_mode_palette};  // DOS leaves the program in colour text mode
    std::uint8_t video_mode = mode_text;
    TextScreen text{};
    KeyboardPort keyboard{};
    BiosKeyQueue bios_keys{};
    std::uint8_t irq_mask = 0;
    std::uint16_t memory_paragraphs = 0;  // the program's block after the last resize
    std::uint32_t retraces = 0;           // vertical retraces since power-on
    bool exited = false;
    std::uint8_t exit_code = 0;
    Host* host = nullptr;
};

extern Pc pc;

// --- VGA frame buffer (segment A000h) ---------------------------------------------------
inline std::uint8_t fb_read(std::uint16_t offset) { return pc.vga[offset]; }
inline void fb_write(std::uint16_t offset, std::uint8_t colour) { pc.vga[offset] = colour; }
// `count` bytes from `colours` on as one block move, as a REP MOVSB into A000h does (a glyph
// row). Past the segment's end the offset wraps to its start, as it does byte by byte.
inline void fb_write_span(std::uint16_t offset, const std::uint8_t* colours, std::uint16_t count) {
    const std::size_t to_end = std::min<std::size_t>(count, pc.vga.size() - offset);
    std::copy(colours, colours + to_end, pc.vga.begin() + offset);
    std::copy(colours + to_end, colours + count, pc.vga.begin());
}

// --- DAC: ports 3C8h (write index) and 3C9h (data) --------------------------------------
inline void dac_write_index(std::uint8_t colour) {
    pc.dac.write_index = colour;
    pc.dac.component = 0;
}
inline void dac_write_data(std::uint8_t value) {
    pc.dac.rgb[pc.dac.write_index * 3u + pc.dac.component] = value & 0x3F;  // 6-bit DAC
    if (++pc.dac.component == 3) {
        pc.dac.component = 0;
        ++pc.dac.write_index;  // wraps from 255 to 0 as the 8-bit register does
    }
}

// --- Keyboard controller data port 60h --------------------------------------------------
inline std::uint8_t read_key_port() {
    KeyboardPort& k = pc.keyboard;
    if (k.count != 0) {
        k.last = k.fifo[k.head];
        k.head = static_cast<std::uint8_t>((k.head + 1) % k.fifo.size());
        --k.count;
    }
    return k.last;
}

// --- Interrupt controller mask, port 21h ------------------------------------------------
inline void set_irq_mask(std::uint8_t mask) { pc.irq_mask = mask; }
inline bool keyboard_irq_masked() { return (pc.irq_mask & 0x02) != 0; }

// --- BIOS and DOS services ---------------------------------------------------------------
// INT 10h AH=00h.
void set_video_mode(std::uint8_t mode);
// Port 3DAh bit 3: returns at the start of the next vertical retrace. The only place where
// time passes.
void wait_retrace_start();
// INT 16h AH=00h: waits for a key and returns its character code (0 for keys without one).
std::uint8_t read_key();
// INT 21h AH=09h: prints up to the first '$' at the cursor, as the DOS console does.
void print_text(const char* text);
// INT 21h AH=3Ch, 40h, 3Eh, 41h. Handles are DOS's 16-bit words; -1 is a failed create.
int file_create(const char* name);
// INT 21h AH=3Dh (read access) and 3Fh: a handle or a read's byte count, or on a failure
// the negated DOS error code DOS returns in AX with the carry flag set.
int file_open(const char* name);
int file_read(int handle, std::uint8_t* data, std::uint16_t count);
std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count);
void file_close(int handle);
void file_delete(const char* name);
// INT 21h AH=4Ah on the program's own block: recorded, it has no effect here.
void resize_memory(std::uint16_t paragraphs);
// INT 21h AH=4Ch.
void dos_exit(std::uint8_t code);

// Text screen at segment B800h.
inline void text_set_attribute(std::uint16_t cell, std::uint8_t attribute) { pc.text.cells[cell * 2u + 1] = attribute; }

// --- For the host: what the keyboard does when a key goes down or up --------------------
// `scan` is the set-1 make code (break = make | 0x80), `character` the BIOS character code
// (0 for keys without one). With the keyboard interrupt enabled the BIOS handler reads the
// port and queues presses; while it is masked the bytes wait in the keyboard's buffer.
void key_press(std::uint8_t scan, std::uint8_t character);
void key_release(std::uint8_t scan);
// A byte from the keyboard as it is, into the port (used by scripts for raw scan codes).
void keyboard_send(std::uint8_t byte);

}  // namespace machine
