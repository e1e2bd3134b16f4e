// SPDX-License-Identifier: GPL-2.0-or-later
// What the host needs from the operating system that Linux and Windows do differently, in one
// place: each function has a POSIX form and a Windows form (system_posix.cpp and
// system_windows.cpp for all but the files), and the rest of the host calls only these.
// Paths are UTF-8 on both; the Windows forms convert to UTF-16 and call the wide functions.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host::platform {

// --- Files: host/platform/files.h ---------------------------------------------------------

// --- Time ---------------------------------------------------------------------------------
// The monotonic clock, in nanoseconds (CLOCK_MONOTONIC; the performance counter).
std::int64_t monotonic_ns();
// Sleeps until a moment of that clock or a little after it (the system's timer slack), or
// less when an end request comes: the pacer spins the rest (clock_nanosleep with
// TIMER_ABSTIME; a high-resolution waitable timer).
void sleep_until_ns(std::int64_t deadline_ns);
// Asks for the finest timer the system gives this thread (a timer slack of 1 ns on Linux).
void fine_timers();

// --- Ending -------------------------------------------------------------------------------
// An end request is known by a signal number on both systems, so that the exit code is
// 128 + that number everywhere: on Windows Ctrl+C is SIGINT, Ctrl+Break SIGBREAK, a console
// closing SIGHUP, logoff and shutdown SIGTERM.
#ifdef _WIN32
inline constexpr std::array<int, 4> terminating_signals = {1, 2, 15, 21};
#else
// Every signal whose default action ends the process and that a program may catch, other
// than the faults of the program itself (SIGSEGV and its kind).
inline constexpr std::array<int, 14> terminating_signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,
                                                            SIGTERM,   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                                            SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
#endif

// Calls note(kind) when the user or the system asks the program to end: a terminating
// signal that the program was not started with ignored, on the thread that called this (a
// signal another thread takes is passed on to it), so that its blocking calls return early;
// Ctrl+C, Ctrl+Break, a closing console, logoff and shutdown (SetConsoleCtrlHandler, and a
// hidden window for the session's end, which a program with windows gets only that way), on
// a thread of the system's. note must only store and end the process, as a signal handler
// may. Until stop_watching_end_requests the system waits for the program to end by itself
// after the console closes or the session ends (Windows kills it some seconds later).
using EndRequest = void (*)(int kind);
void watch_end_requests(EndRequest note);
void stop_watching_end_requests();
// Runs start (which starts a thread) with the terminating signals blocked, so that the new
// thread takes none: they go to the watching thread, and a reader that went away shows as
// EPIPE on a write instead of ending the program. Windows has no signals: it just runs.
void with_signals_blocked(const std::function<void()>& start);
// Signals that the program's own writes raise (SIGPIPE, SIGXFSZ), again on every write that
// fails while it cleans up: never the user insisting.
bool raised_by_own_write(int kind);

// The way out from inside note(): only calls a signal handler may make. Paths are UTF-8.
void emergency_remove_file(const char* path);
void emergency_remove_directory(const char* path);
void emergency_stop_child(std::intptr_t child);
[[noreturn]] void emergency_exit(int code);

// --- The console --------------------------------------------------------------------------
// Whether a descriptor (1 stdout, 2 stderr, or another) is a terminal or console the user
// sees (isatty; GetConsoleMode, since isatty is true for NUL).
bool is_console(int stream);
// Readies the console for the end screen's UTF-8 and the progress line's escapes (the UTF-8
// output code page and virtual-terminal processing); a program of the GUI subsystem
// started from a console attaches to it first, for the streams it was not given. Nothing to
// do on Linux. restore_console puts back the console's code page and modes, as the shell
// had them.
void prepare_console();
void restore_console();
// The program's arguments as UTF-8 (on Windows from the wide command line, whatever the
// code page).
std::vector<std::string> arguments(int argc, char** argv);

// --- The window ---------------------------------------------------------------------------
// The SDL video drivers to try, or empty for SDL's own choice; and when the system needs a
// display named to open a window and none is, why not (empty when there is one, and always
// on Windows).
std::string video_drivers();
std::string missing_display();

// --- Scratch files ------------------------------------------------------------------------
// A private read-write file that has no name, or loses it at once: gone with the program
// however it ends ($TMPDIR or /tmp with O_TMPFILE; %TEMP% with FILE_FLAG_DELETE_ON_CLOSE).
// A file descriptor, or -1 with errno set.
int scratch_file();
// Reads or writes at an offset (pread, pwrite): the count done, or -1 with errno set.
long long read_at(int fd, void* data, std::size_t n, std::uint64_t offset);
long long write_at(int fd, const void* data, std::size_t n, std::uint64_t offset);
bool truncate_file(int fd, std::uint64_t size);
// A scratch file as a stdio stream (tmpfile; a scratch file opened binary), or nullptr.
std::FILE* scratch_stream();

// --- Child programs -----------------------------------------------------------------------
// The writing end of a pipe into a child program, written from one thread; another thread
// may wake that writer for good. Non-blocking writes with poll() and an eventfd on Linux,
// overlapped writes into a named pipe and an event on Windows.
struct ChildStart;
struct Child;
class ChildPipe {
public:
    ChildPipe() = default;
    ~ChildPipe() { release(); }
    ChildPipe(ChildPipe&& other) noexcept
        : handle_(std::exchange(other.handle_, -1)),
          wake_(std::exchange(other.wake_, -1)),
          peer_(std::exchange(other.peer_, -1)),
          connected_(other.connected_) {}
    ChildPipe& operator=(ChildPipe&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, -1);
            wake_ = std::exchange(other.wake_, -1);
            peer_ = std::exchange(other.peer_, -1);
            connected_ = other.connected_;
        }
        return *this;
    }
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;

    bool is_open() const { return handle_ != -1; }
    // Writes all of it, waiting for room; false when the reader has gone, or after wake().
    bool write_all(const void* data, std::size_t n);
    // True when the reader has taken all that was written.
    bool drained() const;
    // Makes a waiting write_all, and every later one, return false. Safe from any thread.
    void wake();
    void close();

private:
    friend bool start_child(const ChildStart& start, Child& child);
    // close(), and the wake-up's eventfd or event too.
    void release();
    std::intptr_t handle_ = -1;  // a descriptor, or a pipe HANDLE
    std::intptr_t wake_ = -1;    // an eventfd, or an event HANDLE
    std::intptr_t peer_ = -1;    // Windows: the child's process, whose end breaks the pipe
    bool connected_ = false;     // Windows: the child has opened the pipe
};

// What to start: the program (found on PATH; on Windows PROGRAM.exe, never from the current
// folder) and its arguments, where "{video}" and "{audio}" stand for the two pipes it reads
// ("pipe:0" and "pipe:3" on Linux, its standard input and descriptor 3; the named pipes'
// names on Windows) and "{output}" for the file it writes, given open as output_fd
// ("/dev/fd/4" on Linux; its name on Windows, where it must be open for others to write).
// Its standard error goes to log_fd (or nowhere); it has no standard input or output.
struct ChildStart {
    const char* program = nullptr;
    std::vector<std::string> args;  // without the program's own name
    int output_fd = -1;
    int log_fd = -1;
};
struct Child {
    std::intptr_t process = -1;  // a pid, or a process HANDLE
    ChildPipe video;
    ChildPipe audio;
    std::string output_name;  // what "{output}" became, as the child's messages name it
};
// The child starts in a process group of its own (a Ctrl+C at the terminal reaches only us,
// and we stop it), and dies with us however we end (PR_SET_PDEATHSIG; a job object that
// kills it when its last handle closes). False with errno set when it cannot start.
bool start_child(const ChildStart& start, Child& child);
// Whether the program is on PATH.
bool on_path(const char* program);
// How a user gets ffmpeg where it is missing: "install Debian's ffmpeg package", "put
// ffmpeg.exe in a folder on PATH".
const char* how_to_get_ffmpeg();

// How a child ended.
struct ChildEnd {
    bool ended = false;
    bool signalled = false;  // killed by a signal (Linux)
    int code = 0;            // its exit code, or the signal
};
// Looks without waiting: ended is false while it runs. A child that has ended is reaped and
// its handle closed.
ChildEnd poll_child(std::intptr_t& process);
// Asks it to stop (SIGTERM), or stops it at once (SIGKILL; TerminateProcess for both).
void stop_child(std::intptr_t process, bool at_once);

}  // namespace host::platform
