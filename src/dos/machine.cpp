// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's machine services on a real DOS PC: BIOS video modes and keys, the DOS
// console, files, memory and exit, and the retrace wait on the VGA's input status port.
#include "machine/pc.h"

#include "dos/audio.h"
#include "dos/dos.h"
#include "sound/player.h"

namespace machine {

namespace {

std::uint8_t current_mode = mode_text;  // DOS starts programs in colour text mode
std::uint16_t last_retrace_sample = 0;  // the music's sample count when the last wait ended

// The files the intro created and has not deleted yet (it names them with its own
// constants), removed when the program is ended by Ctrl+C.
constexpr int max_created = 4;
const char* created[max_created] = {};

bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char ca = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        const char cb = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

void forget_created(const char* name) {
    for (const char*& c : created)
        if (c != nullptr && same_name(c, name)) c = nullptr;
}

}  // namespace

std::uint8_t video_mode() { return current_mode; }

void set_video_mode(std::uint8_t mode) {
    current_mode = mode;
    // Some BIOSes leave BP (and SI, DI) changed after INT 10h; the compiler keeps its frame
    // in EBP, so it is saved around the call.
    std::uint16_t ax = mode;  // AH = 00h: set mode
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp" : "+a"(ax) : : "esi", "edi", "cc", "memory");
    dos::on_video_mode(mode);
}

void wait_retrace_start() {
    // Input status register 1, bit 3: the vertical retrace is under way. Wait for the end of
    // the one in progress, then for the start of the next.
    while ((inb(0x3DA) & 0x08) != 0) {
    }
    // The pulse lasts two scan lines, 64 us, and the music's interrupt may mix for longer
    // than that: a pulse that came and went while it ran would cost a whole frame. So when
    // the wait began before the pulse was due, a frame and 3 % of the music's samples since
    // the last one count as its start. A wait that begins late (the frame's work took too
    // long) still waits for the next pulse, as on a PC without music.
    const std::uint16_t frame = dos_audio_frame_samples;
    const auto since_last = [] { return static_cast<std::uint16_t>(dos_audio_samples - last_retrace_sample); };
    const bool in_time = frame != 0 && since_last() < frame - frame / 32;
    const auto overdue = static_cast<std::uint16_t>(frame + frame / 32 + 1);
    while ((inb(0x3DA) & 0x08) == 0) {
        if (in_time && since_last() > overdue) break;
    }
    last_retrace_sample = dos_audio_samples;
    dos::on_retrace();
}

std::uint8_t read_key() {
    if (const int key = dos::scripted_key(); key >= 0) return static_cast<std::uint8_t>(key);
    std::uint16_t ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
    return static_cast<std::uint8_t>(ax & 0xFF);
}

void print_text(const char* text) {
    std::uint16_t ax = 0x0900;
    asm volatile("int $0x21" : "+a"(ax) : "d"(dos::offset_of(text)) : "cc", "memory");
}

int file_create(const char* name) {
    const int handle = dos::create_file(name);
    if (handle >= 0) {
        forget_created(name);
        for (const char*& c : created)
            if (c == nullptr) {
                c = name;
                break;
            }
    }
    return handle;
}

std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) {
    return dos::write_file(handle, data, count);
}

void file_close(int handle) { dos::close_file(handle); }

void file_delete(const char* name) {
    dos::delete_file(name);
    forget_created(name);
}

void resize_memory(std::uint16_t paragraphs) {
    // The block to resize is the program's own, which starts with its PSP.
    std::uint16_t ax = 0x4A00;
    std::uint16_t bx = paragraphs;
    asm volatile("pushw %%es\n\tmovw %w[psp], %%es\n\tint $0x21\n\tpopw %%es"
                 : "+a"(ax), "+b"(bx)
                 : [psp] "r"(dos::psp_segment)
                 : "cc", "memory");
}

void dos_exit(std::uint8_t code) {
    sound::player_stop();  // the timer, its rate and the vectors are DOS's again
    dos::before_exit();
    const auto ax = static_cast<std::uint16_t>(0x4C00 | code);
    asm volatile("int $0x21" : : "a"(ax) : "memory");
    __builtin_unreachable();
}

}  // namespace machine

// Ctrl+C or Ctrl+Break in a DOS console call (the questions and menus): the program ends at
// once, as it would by default, but leaves no file of its own behind. The code is 130, as
// for an interrupt elsewhere.
extern "C" [[noreturn]] void dos_on_break() {
    sound::player_stop();
    for (const char*& c : machine::created)
        if (c != nullptr) {
            dos::delete_file(c);
            c = nullptr;
        }
    dos::before_exit();
    const std::uint16_t ax = 0x4C00 | 130;
    asm volatile("int $0x21" : : "a"(ax) : "memory");
    __builtin_unreachable();
}
