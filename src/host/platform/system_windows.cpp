// SPDX-License-Identifier: GPL-2.0-or-later
// The host's process, time and console on Windows: the performance counter and a
// high-resolution waitable timer, the console's control events and the session's end, the
// console of a GUI-subsystem program, and the scratch files of a recording (its child
// program is child_windows.cpp's).
#ifdef _WIN32

#include "host/platform/system_windows.h"
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/files_windows.h"
#include "host/platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace host::platform {

namespace system_detail {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* wide) { return windows::narrow(wide); }

void set_errno_from(DWORD error) { errno = windows::errno_of(error); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::wstring unique_suffix() {
    static std::atomic<unsigned> count{0};
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count) + L"-" +
           std::to_wstring(static_cast<unsigned long long>(t.QuadPart));
}

HANDLE end_event() {
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

}  // namespace system_detail

using namespace system_detail;

// --- Time ---------------------------------------------------------------------------------

std::int64_t monotonic_ns() {
    static const long long frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    // Whole seconds and the rest apart, so that the product never overflows.
    const long long v = c.QuadPart;
    return (v / frequency) * 1'000'000'000 + (v % frequency) * 1'000'000'000 / frequency;
}

namespace {

// One timer per sleeping thread. The high-resolution kind (Windows 10 1803 on) wakes within
// half a millisecond without changing the whole system's timer; where it is missing, a
// plain timer with the system's period lowered to 1 ms.
struct SleepTimer {
    HANDLE timer = nullptr;
    SleepTimer() {
        timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (timer == nullptr) {
            timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
            static const bool fine = timeBeginPeriod(1) == TIMERR_NOERROR;
            (void)fine;
        }
    }
    ~SleepTimer() {
        if (timer != nullptr) CloseHandle(timer);
    }
    SleepTimer(const SleepTimer&) = delete;
    SleepTimer& operator=(const SleepTimer&) = delete;
};

}  // namespace

void sleep_until_ns(std::int64_t deadline_ns) {
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) return;
    thread_local SleepTimer sleeper;
    const HANDLE woken = end_event();
    if (sleeper.timer == nullptr) {
        WaitForSingleObject(woken, static_cast<DWORD>(left / 1'000'000));
        return;
    }
    LARGE_INTEGER due{};
    due.QuadPart = -((left + 99) / 100);  // relative, in 100 ns units
    if (SetWaitableTimer(sleeper.timer, &due, 0, nullptr, nullptr, FALSE) == 0) {
        WaitForSingleObject(woken, static_cast<DWORD>(left / 1'000'000));
        return;
    }
    const HANDLE handles[2] = {sleeper.timer, woken};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

void fine_timers() {}

// --- Ending -------------------------------------------------------------------------------

namespace {

std::atomic<EndRequest> end_note{nullptr};
std::atomic<bool> console_watched{false};

// Passes a request on; false when nobody watches.
bool request_end(int kind) {
    const EndRequest note = end_note.load();
    if (note == nullptr) return false;
    note(kind);
    SetEvent(end_event());
    return true;
}

// The system's own thread. Ctrl+C and Ctrl+Break are handled once noted; after a closing
// console, a logoff or a shutdown the system ends the process as soon as the handler
// returns, so it does not return: the program cleans up and exits by itself, and Windows
// ends it some seconds later if it has not.
BOOL WINAPI on_console_event(DWORD event) {
    int kind = 0;
    switch (event) {
        case CTRL_C_EVENT: kind = 2; break;       // SIGINT
        case CTRL_BREAK_EVENT: kind = 21; break;  // SIGBREAK
        case CTRL_CLOSE_EVENT: kind = 1; break;   // SIGHUP: the terminal went away
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: kind = 15; break;  // SIGTERM
        default: return FALSE;
    }
    if (!request_end(kind)) return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    Sleep(INFINITE);
    return TRUE;
}

// A program that has windows (SDL's, or only user32 loaded) hears of logoff and shutdown
// only as window messages, so a hidden window of its own, on a thread of its own, listens.
HANDLE session_thread = nullptr;
std::atomic<HWND> session_window{nullptr};
std::atomic<bool> session_ending{false};  // its thread holds the session's end until we exit
constexpr const wchar_t* session_class = L"starwriter-session-end";

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION:
            // The session ends once this returns: as after a closing console, wait for the
            // program to end by itself.
            if (wparam != 0 && request_end(15)) {
                session_ending = true;
                Sleep(INFINITE);
            }
            return 0;
        case WM_CLOSE: DestroyWindow(window); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

DWORD WINAPI session_loop(LPVOID ready) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = on_session_message;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = session_class;
    RegisterClassW(&wc);  // fails harmlessly when registered by an earlier run
    const HWND window =
        CreateWindowExW(0, session_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    session_window = window;
    SetEvent(static_cast<HANDLE>(ready));
    if (window == nullptr) return 0;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

void watch_end_requests(EndRequest note) {
    end_event();  // made before any request can come
    end_note = note;
    if (!console_watched.exchange(true)) SetConsoleCtrlHandler(on_console_event, TRUE);
    if (session_thread == nullptr) {
        const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        session_thread = CreateThread(nullptr, 0, session_loop, ready, 0, nullptr);
        if (session_thread != nullptr && ready != nullptr) WaitForSingleObject(ready, 5000);
        if (ready != nullptr) CloseHandle(ready);
    }
}

void stop_watching_end_requests() {
    end_note = nullptr;
    if (console_watched.exchange(false)) SetConsoleCtrlHandler(on_console_event, FALSE);
    if (session_thread != nullptr) {
        if (const HWND window = session_window.exchange(nullptr); window != nullptr)
            PostMessageW(window, WM_CLOSE, 0, 0);
        if (!session_ending.load()) {
            WaitForSingleObject(session_thread, 2000);
            CloseHandle(session_thread);
            session_thread = nullptr;
        }
    }
}

void with_signals_blocked(const std::function<void()>& start) { start(); }

bool raised_by_own_write(int) { return false; }

void emergency_remove_file(const char* path) {
    wchar_t wide[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096) > 0) DeleteFileW(wide);
}

void emergency_remove_directory(const char* path) {
    wchar_t wide[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096) > 0) RemoveDirectoryW(wide);
}

void emergency_stop_child(std::intptr_t child) {
    if (child != -1 && child != 0) TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

void emergency_exit(int code) {
    // As _exit: no clean-up handlers, no flushing.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

// --- The console --------------------------------------------------------------------------

bool is_console(int stream) {
    const HANDLE h = handle_of(stream);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

namespace {

struct ConsoleState {
    bool code_page_saved = false;
    UINT code_page = 0;
    HANDLE out[2] = {nullptr, nullptr};
    DWORD mode[2] = {0, 0};
    bool mode_saved[2] = {false, false};
};
ConsoleState console;

// A standard handle the program was given (a console, a file, a pipe, NUL).
bool given(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points a stream that had nothing at the console, down to its descriptor.
void to_console(std::FILE* stream, int fd, DWORD which) {
    if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
    if (_fileno(stream) != fd) _dup2(_fileno(stream), fd);
    SetStdHandle(which, handle_of(fd));
}

}  // namespace

void prepare_console() {
    const bool out = given(STD_OUTPUT_HANDLE), err = given(STD_ERROR_HANDLE);
    // A GUI-subsystem program has no console of its own: started from one, it writes what
    // it was not given elsewhere to that one.
    if (GetConsoleWindow() == nullptr && (!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS) != 0) {
        if (!out) to_console(stdout, 1, STD_OUTPUT_HANDLE);
        if (!err) {
            to_console(stderr, 2, STD_ERROR_HANDLE);
            std::setvbuf(stderr, nullptr, _IONBF, 0);
        }
    }
    for (int i = 0; i < 2; ++i) {
        const HANDLE h = handle_of(i + 1);
        DWORD mode = 0;
        if (h == INVALID_HANDLE_VALUE || h == nullptr || GetConsoleMode(h, &mode) == 0) continue;
        if (!console.code_page_saved) {
            console.code_page = GetConsoleOutputCP();
            console.code_page_saved = true;
            SetConsoleOutputCP(CP_UTF8);
        }
        console.out[i] = h;
        console.mode[i] = mode;
        console.mode_saved[i] = true;
        SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

void restore_console() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i)
        if (console.mode_saved[i]) SetConsoleMode(console.out[i], console.mode[i]);
    if (console.code_page_saved) SetConsoleOutputCP(console.code_page);
    console = ConsoleState{};
}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

// --- The window ---------------------------------------------------------------------------

// SDL's own driver, and a desktop is always there.
std::string video_drivers() { return {}; }
std::string missing_display() { return {}; }

// --- Scratch files ------------------------------------------------------------------------

int scratch_file() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) {
        errno = ENOENT;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = std::wstring(dir) + L"starwriter-" + unique_suffix() + L".tmp";
        // Not shared, not inherited, and gone when the last handle closes, however the
        // program ends.
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            set_errno_from(error);
            return -1;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        if (fd < 0) CloseHandle(h);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

long long read_at(int fd, void* data, std::size_t n, std::uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD done = 0;
    const auto count = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 30));
    if (ReadFile(handle_of(fd), data, count, &done, &o) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;
        set_errno_from(error);
        return -1;
    }
    return done;
}

long long write_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD done = 0;
    const auto count = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 30));
    if (WriteFile(handle_of(fd), data, count, &done, &o) == 0) {
        set_errno_from(GetLastError());
        return -1;
    }
    return done;
}

bool truncate_file(int fd, std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    const HANDLE h = handle_of(fd);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
}

std::FILE* scratch_stream() {
    const int fd = scratch_file();
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, "w+b");
    if (f == nullptr) _close(fd);
    return f;
}

}  // namespace host::platform

#endif
