// SPDX-License-Identifier: GPL-2.0-or-later
// What the host needs from the operating system that Linux and Windows do differently, in one
// place: each function has a POSIX form and a Windows form (platform_posix.cpp,
// platform_windows.cpp), and the rest of the host calls only these. Paths are UTF-8 on both;
// the Windows forms convert to UTF-16 and call the wide functions.
#pragma once

#include <cstdint>
#include <string>

namespace host::platform {

// --- Files: host/platform/files.h ---------------------------------------------------------

// --- Time ---------------------------------------------------------------------------------
// Sleeps until a moment of the monotonic clock, in nanoseconds, or a little before it: the
// pacer spins the rest (clock_nanosleep with TIMER_ABSTIME; a high-resolution waitable timer).
void sleep_until_ns(std::int64_t monotonic_ns);
std::int64_t monotonic_ns();

// --- Ending -------------------------------------------------------------------------------
// Calls note(kind) from the platform's own context when the user or the system asks the
// program to end: the terminating signals; Ctrl+C, Ctrl+Break, a closing console, logoff
// and shutdown (SetConsoleCtrlHandler). note must only store, as a signal handler may.
using EndRequest = void (*)(int kind);
void watch_end_requests(EndRequest note);
void stop_watching_end_requests();

// --- The console --------------------------------------------------------------------------
// Whether a stream (1 stdout, 2 stderr) is a terminal or console the user sees (isatty;
// GetConsoleMode, since isatty is true for NUL).
bool is_console(int stream);
// Readies the console for the end screen's UTF-8 and the progress line's escapes (the UTF-8
// code page and virtual-terminal processing); a program started from a console on Windows
// attaches to it first. Nothing to do on Linux.
void prepare_console();

// --- The window ---------------------------------------------------------------------------
// The SDL video drivers to try, or nullptr for SDL's own choice, and whether a display is
// there to open a window on (on Windows always).
const char* video_driver_hint();
bool display_available();

// --- Child programs -----------------------------------------------------------------------
// A child program fed through two pipes (the pictures and the sound of a recording): on Linux
// its standard input and descriptor 3, on Windows two named pipes given on its command line.
struct Child {
    std::intptr_t handle = -1;  // a pid, or a process HANDLE
    int video_fd = -1;
    int audio_fd = -1;
};
// Starts program (found on PATH) with args, where the arguments "{video}" and "{audio}" are
// replaced by the pipes' names. False with errno set when it cannot start.
bool start_child(const char* program, const char* const* args, Child& child);
// Waits up to limit_ms for the child to end after its pipes are closed, then ends it; its
// exit code, or -1 if it had to be ended.
int finish_child(Child& child, int limit_ms);

}  // namespace host::platform
