// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated PC's services: BIOS video modes, the DOS console, the BIOS key queue and the
// DOS file calls handed to the host.
#include "machine/pc.h"

#include "machine/vga_palette.h"

namespace machine {

Pc pc;

namespace {

void clear_text_screen() {
    for (std::size_t i = 0; i < pc.text.cells.size(); i += 2) {
        pc.text.cells[i] = ' ';
        pc.text.cells[i + 1] = text_default_attribute;
    }
    pc.text.cursor_row = 0;
    pc.text.cursor_col = 0;
}

// The BIOS teletype scroll: rows move up by one, the new bottom row is blank.
void scroll_text_up() {
    constexpr std::size_t row_bytes = text_columns * 2;
    auto& c = pc.text.cells;
    for (std::size_t i = row_bytes; i < c.size(); ++i) c[i - row_bytes] = c[i];
    for (std::size_t i = c.size() - row_bytes; i < c.size(); i += 2) {
        c[i] = ' ';
        c[i + 1] = text_default_attribute;
    }
}

void line_feed() {
    if (pc.text.cursor_row + 1 < text_rows) ++pc.text.cursor_row;
    else scroll_text_up();
}

// One character through the console: the character goes into the cell, the attribute that
// the cell already has stays (as the BIOS teletype output does).
void put_char(std::uint8_t ch) {
    TextScreen& t = pc.text;
    switch (ch) {
        case '\r': t.cursor_col = 0; return;
        case '\n': line_feed(); return;
        case 7: return;  // bell: the speaker beeps, nothing is printed
        case 8:
            if (t.cursor_col > 0) --t.cursor_col;
            return;
        case '\t':  // DOS expands tabs to the next 8-column stop
            do put_char(' ');
            while (t.cursor_col % 8 != 0);
            return;
        default: break;
    }
    t.cells[(t.cursor_row * std::size_t{text_columns} + t.cursor_col) * 2] = ch;
    if (++t.cursor_col == text_columns) {
        t.cursor_col = 0;
        line_feed();
    }
}

void bios_queue_push(std::uint16_t key) {
    BiosKeyQueue& q = pc.bios_keys;
    if (q.count == q.keys.size()) return;  // buffer full: the BIOS beeps and drops the key
    q.keys[(q.head + q.count) % q.keys.size()] = key;
    ++q.count;
}

}  // namespace

void set_video_mode(std::uint8_t mode) {
    pc.video_mode = mode;
    if (mode == mode_13h) {
        pc.dac.rgb = vga_default_palette;
    } else {
        for (std::size_t i = 0; i < 64 * 3; ++i) pc.dac.rgb[i] = vga_text_mode_palette[i];
    }
    pc.dac.write_index = 0;
    pc.dac.component = 0;
    if (mode == mode_13h) {
        pc.vga.fill(0);
    } else {
        clear_text_screen();
    }
}

void wait_retrace_start() {
    ++pc.retraces;
    if (pc.host != nullptr) pc.host->retrace();
}

std::uint8_t read_key() {
    BiosKeyQueue& q = pc.bios_keys;
    while (q.count == 0) {
        if (pc.host == nullptr) return 0;  // a bare machine has no keyboard behind it
        pc.host->wait_for_key();
    }
    const std::uint16_t key = q.keys[q.head];
    q.head = static_cast<std::uint8_t>((q.head + 1) % q.keys.size());
    --q.count;
    return static_cast<std::uint8_t>(key & 0xFF);
}

void print_text(const char* text) {
    for (const char* p = text; *p != '$'; ++p) put_char(static_cast<std::uint8_t>(*p));
}

int file_create(const char* name) { return pc.host != nullptr ? pc.host->file_create(name) : -1; }

int file_open(const char* name) { return pc.host != nullptr ? pc.host->file_open(name) : -dos_file_not_found; }

int file_read(int handle, std::uint8_t* data, std::uint16_t count) {
    return pc.host != nullptr ? pc.host->file_read(handle, data, count) : -dos_invalid_handle;
}

std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) {
    return pc.host != nullptr ? pc.host->file_write(handle, data, count) : 0;
}

void file_close(int handle) {
    if (pc.host != nullptr) pc.host->file_close(handle);
}

void file_delete(const char* name) {
    if (pc.host != nullptr) pc.host->file_delete(name);
}

void resize_memory(std::uint16_t paragraphs) { pc.memory_paragraphs = paragraphs; }

void dos_exit(std::uint8_t code) {
    pc.exited = true;
    pc.exit_code = code;
}

void keyboard_send(std::uint8_t byte) {
    KeyboardPort& k = pc.keyboard;
    if (keyboard_irq_masked()) {
        if (k.count == k.fifo.size()) return;  // the keyboard's buffer overflows
        k.fifo[(k.head + k.count) % k.fifo.size()] = byte;
        ++k.count;
    } else {
        k.last = byte;  // the BIOS handler reads the port at once
    }
}

void key_press(std::uint8_t scan, std::uint8_t character) {
    keyboard_send(scan);
    if (!keyboard_irq_masked()) bios_queue_push(static_cast<std::uint16_t>(scan << 8 | character));
}

void key_release(std::uint8_t scan) { keyboard_send(static_cast<std::uint8_t>(scan | 0x80)); }

}  // namespace machine
