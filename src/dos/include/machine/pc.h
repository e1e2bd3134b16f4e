// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's machine on a real DOS PC: the same functions as the emulated PC's interface,
// here on the VGA's ports, the keyboard controller, the interrupt controller and the BIOS
// and DOS interrupts. The DOS build puts this directory first on its include path, so the
// intro code that includes "machine/pc.h" gets this file unchanged.
//
// The program runs in real mode with DS = ES = SS on its data segment; FS holds the VGA
// frame buffer's segment A000h and GS the colour text screen's B800h for the whole run, so
// a frame-buffer access is one FS-prefixed move.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/modes.h"

namespace machine {

// --- Port I/O ----------------------------------------------------------------------------
inline std::uint8_t inb(std::uint16_t port) {
    std::uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outb(std::uint16_t port, std::uint8_t v) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }

// --- VGA frame buffer (segment A000h, through FS) ----------------------------------------
inline std::uint8_t fb_read(std::uint16_t offset) {
    return *reinterpret_cast<const volatile __seg_fs std::uint8_t*>(static_cast<std::uintptr_t>(offset));
}
inline void fb_write(std::uint16_t offset, std::uint8_t colour) {
    *reinterpret_cast<volatile __seg_fs std::uint8_t*>(static_cast<std::uintptr_t>(offset)) = colour;
}
// `count` bytes from `colours` on (a glyph row). The 16-bit offset wraps past the segment's
// end as it does byte by byte.
inline void fb_write_span(std::uint16_t offset, const std::uint8_t* colours, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) fb_write(static_cast<std::uint16_t>(offset + i), colours[i]);
}

// --- DAC: ports 3C8h (write index) and 3C9h (data) ----------------------------------------
inline void dac_write_index(std::uint8_t colour) { outb(0x3C8, colour); }
inline void dac_write_data(std::uint8_t value) { outb(0x3C9, value); }

// --- Keyboard controller data port 60h ----------------------------------------------------
// The test build feeds the port from its compiled-in key script instead.
#ifdef STARWRITER_DOS_TEST
std::uint8_t read_key_port();
#else
inline std::uint8_t read_key_port() { return inb(0x60); }
#endif

// --- Interrupt controller mask, port 21h --------------------------------------------------
inline void set_irq_mask(std::uint8_t mask) { outb(0x21, mask); }

// --- BIOS and DOS services -------------------------------------------------------------------
// INT 10h AH=00h.
void set_video_mode(std::uint8_t mode);
// Port 3DAh bit 3: returns at the start of the next vertical retrace.
void wait_retrace_start();
// INT 16h AH=00h: waits for a key and returns its character code (0 for keys without one).
std::uint8_t read_key();
// INT 21h AH=09h: prints up to the first '$'.
void print_text(const char* text);
// INT 21h AH=3Ch, 40h, 3Eh, 41h. -1 is a failed create.
int file_create(const char* name);
std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count);
void file_close(int handle);
void file_delete(const char* name);
// INT 21h AH=4Ah on the program's own block (its segment is the PSP's).
void resize_memory(std::uint16_t paragraphs);
// INT 21h AH=4Ch: does not return.
[[noreturn]] void dos_exit(std::uint8_t code);

// Text screen at segment B800h, through GS.
inline void text_set_attribute(std::uint16_t cell, std::uint8_t attribute) {
    *reinterpret_cast<volatile __seg_gs std::uint8_t*>(static_cast<std::uintptr_t>(cell * 2u + 1)) = attribute;
}

// The current video mode, as set through set_video_mode.
std::uint8_t video_mode();

}  // namespace machine
