// SPDX-License-Identifier: GPL-2.0-or-later
// What the DOS machine's pieces share: the program's PSP, the DOS file calls, and the
// hooks by which the test build watches the run (its key script and per-retrace trace).
#pragma once

#include <cstdint>

namespace dos {

// The segment of the program's PSP, kept by the start-up code (ES at entry).
extern "C" std::uint16_t dos_psp_segment;
inline const std::uint16_t& psp_segment = dos_psp_segment;

// A near pointer as the 16-bit offset DOS takes in DX (everything lives in one data segment).
inline std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// INT 21h handle calls. create_file returns -1 when DOS reports an error.
int create_file(const char* name);
std::uint16_t write_file(int handle, const void* data, std::uint16_t count);
void close_file(int handle);
void delete_file(const char* name);
// Opening for reading (-1 on error), the file's length, and reading into memory outside the
// data segment: `count` bytes (at most 65,535) to segment:0000. read_file_far returns the
// bytes read.
int open_file(const char* name);
std::uint32_t file_length(int handle);
std::uint16_t read_file_far(int handle, std::uint16_t segment, std::uint16_t count);

// INT 21h AH=48h, 49h: a block of memory from DOS, as a segment (0 when DOS has not enough).
std::uint16_t allocate_paragraphs(std::uint16_t paragraphs);
void free_paragraphs(std::uint16_t segment);

// Hooks of the test build; the plain build's are empty.
void on_retrace();                   // after each retrace wait
void on_video_mode(std::uint8_t m);  // after each mode set
int scripted_key();                  // the next dialogue key, or -1 to read the keyboard
void before_exit();                  // last thing before the exit call
void on_module_loaded(bool ok);      // after the player's load from the module file
std::uint8_t read_port();            // the test build's keyboard port

// The trace test build mixes the music in lockstep with the retraces; the plain and the timing
// builds mix from the timer interrupt.
#if defined(STARWRITER_DOS_TEST) && !defined(STARWRITER_DOS_TIMING)
inline constexpr bool audio_lockstep_build = true;
#else
inline constexpr bool audio_lockstep_build = false;
#endif
// Lockstep only: mixes the next `count` samples (the ring gets them for the device) and
// leaves in `heard` what the native player gives for them. Nothing while the music is off.
void audio_lockstep(std::uint8_t* heard, std::uint16_t count);

}  // namespace dos
