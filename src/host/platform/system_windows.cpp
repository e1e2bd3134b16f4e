// SPDX-License-Identifier: GPL-2.0-or-later
// The host's process, time and console on Windows: the performance counter and a
// high-resolution waitable timer, the console's control events and the session's end, the
// console of a GUI-subsystem program, and ffmpeg's process with its two named pipes.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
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

#include "host/platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace host::platform {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, s.data(), n, nullptr, nullptr);
    s.pop_back();  // the terminating NUL
    return s;
}

// The C library's errno for the system's error, for the callers' strerror.
void set_errno_from(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
        case ERROR_PIPE_BUSY: errno = EEXIST; break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: errno = EPIPE; break;
        case ERROR_BAD_EXE_FORMAT: errno = ENOEXEC; break;
        case ERROR_INVALID_HANDLE: errno = EBADF; break;
        default: errno = EIO; break;
    }
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A name no other program has made: the process, a count, and the performance counter.
std::wstring unique_suffix() {
    static std::atomic<unsigned> count{0};
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count) + L"-" +
           std::to_wstring(static_cast<unsigned long long>(t.QuadPart));
}

// Wakes the thread that sleeps in sleep_until_ns when an end request comes (auto-reset: one
// wake for one request).
HANDLE end_event() {
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

}  // namespace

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

// --- Child programs -----------------------------------------------------------------------

namespace {

void close_handle(std::intptr_t& h) {
    if (h != -1 && h != 0) CloseHandle(reinterpret_cast<HANDLE>(h));
    h = -1;
}

// Waits for an overlapped operation, the wake, or the reader's end: true for the first.
bool wait_io(HANDLE io, HANDLE wake, HANDLE peer) {
    HANDLE handles[3] = {io, wake, peer};
    const DWORD count = peer != nullptr ? 3 : 2;
    return WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// The space the reader has not taken yet, from the pipe's own figures (NtQueryInformationFile
// with FilePipeLocalInformation): the outbound quota against what of it is free.
struct PipeLocalInformation {
    ULONG type, configuration, maximum_instances, current_instances, inbound_quota, read_data_available, outbound_quota,
        write_quota_available, state, end;
};
using QueryFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

QueryFile query_file() {
    static const QueryFile query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        FARPROC p = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
        return reinterpret_cast<QueryFile>(reinterpret_cast<void*>(p));
    }();
    return query;
}

}  // namespace

ChildPipe::~ChildPipe() {
    close();
    close_handle(wake_);
}

ChildPipe::ChildPipe(ChildPipe&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      wake_(std::exchange(other.wake_, -1)),
      peer_(std::exchange(other.peer_, -1)),
      connected_(other.connected_) {}

ChildPipe& ChildPipe::operator=(ChildPipe&& other) noexcept {
    if (this != &other) {
        close();
        close_handle(wake_);
        handle_ = std::exchange(other.handle_, -1);
        wake_ = std::exchange(other.wake_, -1);
        peer_ = std::exchange(other.peer_, -1);
        connected_ = other.connected_;
    }
    return *this;
}

bool ChildPipe::write_all(const void* data, std::size_t n) {
    const auto pipe = reinterpret_cast<HANDLE>(handle_);
    const auto wake = reinterpret_cast<HANDLE>(wake_);
    const HANDLE peer = peer_ != -1 ? reinterpret_cast<HANDLE>(peer_) : nullptr;
    if (handle_ == -1 || WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return false;
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (o.hEvent == nullptr) return false;
    bool ok = true;
    // Gives up on an operation under way: cancelled, and waited for, so that `o` and the data
    // are no longer the system's.
    const auto abandon = [&] {
        CancelIoEx(pipe, &o);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &o, &ignored, TRUE);
        ok = false;
    };
    // The child opens the pipe by its name once it has started.
    if (!connected_) {
        if (ConnectNamedPipe(pipe, &o) == 0) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                DWORD ignored = 0;
                if (!wait_io(o.hEvent, wake, peer))
                    abandon();
                else if (GetOverlappedResult(pipe, &o, &ignored, FALSE) == 0)
                    ok = false;
            } else if (error != ERROR_PIPE_CONNECTED) {
                ok = false;
            }
        }
        connected_ = ok;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (ok && n > 0) {
        ResetEvent(o.hEvent);
        const auto count = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 20));
        DWORD done = 0;
        if (WriteFile(pipe, p, count, nullptr, &o) == 0 && GetLastError() != ERROR_IO_PENDING) {
            ok = false;  // the reader has gone: ERROR_NO_DATA, ERROR_BROKEN_PIPE
            break;
        }
        if (!wait_io(o.hEvent, wake, peer)) {
            abandon();
            break;
        }
        if (GetOverlappedResult(pipe, &o, &done, FALSE) == 0) {
            ok = false;
            break;
        }
        p += done;
        n -= done;
    }
    CloseHandle(o.hEvent);
    return ok;
}

bool ChildPipe::drained() const {
    const QueryFile query = query_file();
    if (query == nullptr || handle_ == -1) return true;
    IO_STATUS_BLOCK status{};
    PipeLocalInformation info{};
    constexpr int file_pipe_local_information = 24;
    if (query(reinterpret_cast<HANDLE>(handle_), &status, &info, sizeof info, file_pipe_local_information) < 0)
        return true;  // unknown: taken as waiting, so that the other input goes on
    return info.write_quota_available >= info.outbound_quota;
}

void ChildPipe::wake() {
    if (wake_ != -1) SetEvent(reinterpret_cast<HANDLE>(wake_));
}

void ChildPipe::close() {
    // The reader still reads what is in the pipe, then sees its end.
    close_handle(handle_);
    close_handle(peer_);
}

namespace {

// The program's full path from the folders of PATH only: never the current folder, where
// anyone could have put a program of that name.
std::wstring find_on_path(const char* program) {
    std::wstring name = widen(program);
    if (name.find(L'.') == std::wstring::npos) name += L".exe";
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return {};
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find(L';', start);
        std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty() && dir != L".") {
            if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
            const std::wstring candidate = dir + name;
            const DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return {};
}

// One argument as the C runtime's parser reads it back: quoted when it has a space, a tab, a
// quote or nothing; backslashes doubled only before a quote; quotes escaped. No shell.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');  // before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += arg[i];
        }
    }
    line += L'"';
}

// The file behind a descriptor, by the name the child can open.
std::wstring name_of(int fd) {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (n >= name.size()) {
        name.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= name.size()) return {};
    name.resize(n);
    // "\\?\C:\..." as "C:\..." where it is short enough for every program.
    if (name.rfind(L"\\\\?\\", 0) == 0 && name.rfind(L"\\\\?\\UNC\\", 0) != 0 && name.size() - 4 < MAX_PATH)
        name.erase(0, 4);
    return name;
}

// A job that kills the children when its last handle closes: when we end, however we end.
HANDLE children_job() {
    static const HANDLE job = [] {
        const HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

HANDLE inheritable_null(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool on_path(const char* program) { return !find_on_path(program).empty(); }

const char* how_to_get_ffmpeg() { return "put ffmpeg.exe in a folder on PATH"; }

bool start_child(const ChildStart& start, Child& child) {
    const std::wstring program = find_on_path(start.program);
    if (program.empty()) {
        errno = ENOENT;
        return false;
    }
    // The pipes, named so that the child opens them; the first instance of a new name, so
    // that nobody else can have made it, and for this machine only. Both ways, though the
    // child only reads: an outbound-only end may not ask how much of it is still unread.
    const std::wstring base = L"\\\\.\\pipe\\starwriter-" + unique_suffix();
    const std::wstring video_name = base + L"-video", audio_name = base + L"-audio";
    std::vector<HANDLE> made;
    const auto fail = [&](DWORD error) {
        for (HANDLE h : made)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        set_errno_from(error);
        return false;
    };
    const auto make_pipe = [&](const std::wstring& name) {
        const HANDLE h =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 0, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) made.push_back(h);
        return h;
    };
    const HANDLE video = make_pipe(video_name);
    if (video == INVALID_HANDLE_VALUE) return fail(GetLastError());
    const HANDLE audio = make_pipe(audio_name);
    if (audio == INVALID_HANDLE_VALUE) return fail(GetLastError());
    const HANDLE video_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made.push_back(video_wake);
    const HANDLE audio_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made.push_back(audio_wake);
    if (video_wake == nullptr || audio_wake == nullptr) return fail(GetLastError());

    const std::wstring output_name = start.output_fd >= 0 ? name_of(start.output_fd) : std::wstring(L"NUL");
    std::wstring line;
    append_quoted(line, program);
    for (const std::string& a : start.args) {
        if (a == "{video}")
            append_quoted(line, video_name);
        else if (a == "{audio}")
            append_quoted(line, audio_name);
        else if (a == "{output}")
            append_quoted(line, output_name);
        else
            append_quoted(line, widen(a));
    }

    // Only these three handles are inherited: nothing for input and output, the log for
    // its messages.
    std::vector<HANDLE> inherited;
    const auto drop_inherited = [&] {
        for (HANDLE h : inherited)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    const HANDLE in = inheritable_null(GENERIC_READ);
    const HANDLE out = inheritable_null(GENERIC_WRITE);
    HANDLE err = INVALID_HANDLE_VALUE;
    if (start.log_fd >= 0)
        DuplicateHandle(GetCurrentProcess(), handle_of(start.log_fd), GetCurrentProcess(), &err, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    if (err == INVALID_HANDLE_VALUE || err == nullptr) err = inheritable_null(GENERIC_WRITE);
    inherited = {in, out, err};
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        drop_inherited();
        return fail(error);
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
    HANDLE list[3] = {in, out, err};
    if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0 ||
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr,
                                  nullptr) == 0) {
        const DWORD error = GetLastError();
        drop_inherited();
        return fail(error);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // A group of its own (Ctrl+C reaches only us, and we stop it), no console window, and
    // suspended until it is in the job.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    drop_inherited();
    if (started == 0) return fail(start_error);
    if (const HANDLE job = children_job(); job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    // Each pipe waits on the child too: a child that ends without opening its pipe, or
    // without reading it to the end, breaks it.
    const auto peer = [&] {
        HANDLE dup = nullptr;
        DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0);
        return dup != nullptr ? reinterpret_cast<std::intptr_t>(dup) : std::intptr_t{-1};
    };
    child.process = reinterpret_cast<std::intptr_t>(pi.hProcess);
    child.output_name = narrow(output_name.c_str());
    child.video = ChildPipe{};
    child.audio = ChildPipe{};
    child.video.handle_ = reinterpret_cast<std::intptr_t>(video);
    child.video.wake_ = reinterpret_cast<std::intptr_t>(video_wake);
    child.video.peer_ = peer();
    child.audio.handle_ = reinterpret_cast<std::intptr_t>(audio);
    child.audio.wake_ = reinterpret_cast<std::intptr_t>(audio_wake);
    child.audio.peer_ = peer();
    return true;
}

ChildEnd poll_child(std::intptr_t& process) {
    ChildEnd end;
    if (process == -1 || process == 0) {
        end.ended = true;
        return end;
    }
    const auto h = reinterpret_cast<HANDLE>(process);
    const DWORD r = WaitForSingleObject(h, 0);
    if (r == WAIT_TIMEOUT) return end;
    end.ended = true;
    DWORD code = 0;
    if (r == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code) != 0) end.code = static_cast<int>(code);
    CloseHandle(h);
    process = -1;
    return end;
}

// Windows has no polite stop: the child's inputs are closed already, and what it was
// writing is thrown away, so it is ended at once either way.
void stop_child(std::intptr_t process, bool) {
    if (process != -1 && process != 0) TerminateProcess(reinterpret_cast<HANDLE>(process), 1);
}

}  // namespace host::platform

#endif
