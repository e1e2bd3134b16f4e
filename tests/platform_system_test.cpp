// SPDX-License-Identifier: GPL-2.0-or-later
// The host's process, time and console functions (platform.h) on the system they were built
// for: Linux, and Windows (under Wine too). The sleeps wake when they should; a file or the
// null device is no console; an end request reaches the program and wakes its sleep; a
// child program gets its arguments as they were, reads what its two pipes carry and writes
// its messages and its file; a child that stops reading never leaves a writer hanging.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include "host/platform/windows_api.h"
// After windows.h.
#include <io.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace platform = host::platform;
using namespace std::chrono_literals;

constexpr std::int64_t ms_ns = 1'000'000;

// The directory of the test program, where its child program is built too.
fs::path program_directory() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n)).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

#ifdef _WIN32
bool wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

BOOL WINAPI let_pass(DWORD) { return TRUE; }

// Whether this process can make a window at all.
bool can_make_windows() {
    const HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return false;
    DestroyWindow(window);
    return true;
}

// A top-level window of a process, as the system finds those it tells of the session's end.
HWND top_level_window_of(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } search{pid, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->pid) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}
#endif

void set_path(const std::string& value) {
#ifdef _WIN32
    _putenv_s("PATH", value.c_str());
#else
    setenv("PATH", value.c_str(), 1);
#endif
}

// PATH holding only the test's own directory, while it lives.
struct ChildOnPath {
    std::string old;
    ChildOnPath() {
        const char* p = std::getenv("PATH");
        old = p != nullptr ? p : "";
        set_path(program_directory().string());
    }
    ~ChildOnPath() { set_path(old); }
};

fs::path scratch_dir(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("starwriter-platform-" + name + "-" + std::to_string(platform::monotonic_ns()));
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for the child to end; its end, or ended false after the limit.
platform::ChildEnd wait_child(std::intptr_t& process, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const platform::ChildEnd end = platform::poll_child(process);
        if (end.ended || std::chrono::steady_clock::now() > give_up) return end;
        std::this_thread::sleep_for(5ms);
    }
}

int open_for_child(const fs::path& path) {
#ifdef _WIN32
    return _wopen(path.wstring().c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
#else
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
}

void close_fd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

std::uint64_t checksum(const std::vector<std::uint8_t>& v) {
    std::uint64_t sum = 0;
    for (const std::uint8_t b : v) sum = sum * 31 + b + 1;
    return sum;
}

TEST(PlatformSystem, SleepWakesAtOrAfterItsMomentAndSoonAfter) {
    struct Case {
        const char* what;
        std::int64_t ahead_ns;
    };
    const Case cases[] = {
        {"a moment already past", -5 * ms_ns}, {"the moment now", 0},     {"a tenth of a millisecond", 100'000},
        {"one millisecond", 1 * ms_ns},        {"a retrace", 14'268'000}, {"forty milliseconds", 40 * ms_ns},
    };
    for (const Case& c : cases) {
        // How late the standard library's own sleep of the same length wakes on this machine
        // just now: a loaded machine is slow to wake anybody, and our sleep is allowed as much.
        const std::int64_t reference_deadline = platform::monotonic_ns() + c.ahead_ns;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(c.ahead_ns, 0)));
        const std::int64_t reference_late = platform::monotonic_ns() - reference_deadline;

        const std::int64_t deadline = platform::monotonic_ns() + c.ahead_ns;
        platform::sleep_until_ns(deadline);
        const std::int64_t woke = platform::monotonic_ns();
        EXPECT_GE(woke, deadline) << c.what << ": woke early";
        // A sleep that ignores its moment (one that sleeps a whole timer period of a coarse
        // system clock over and over, or not at all and then forever) is far beyond this.
        const std::int64_t allowed = std::max<std::int64_t>(200 * ms_ns, 4 * reference_late + 50 * ms_ns);
        EXPECT_LT(woke - deadline, allowed)
            << c.what << ": woke far too late (the standard sleep was " << reference_late / 1000 << " us late)";
    }
}

TEST(PlatformSystem, NoFileOrNullDeviceIsAConsole) {
    const fs::path dir = scratch_dir("console");
    struct Case {
        const char* what;
        fs::path path;
    };
#ifdef _WIN32
    const fs::path null_device = "NUL";
#else
    const fs::path null_device = "/dev/null";
#endif
    const Case cases[] = {{"a file", dir / "out.txt"}, {"the null device", null_device}};
    for (const Case& c : cases) {
#ifdef _WIN32
        const int fd = _wopen(c.path.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0600);
#else
        const int fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
#endif
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_FALSE(platform::is_console(fd)) << c.what;
        close_fd(fd);
    }
    fs::remove_all(dir);
}

TEST(PlatformSystem, ScratchFileKeepsEveryByteAtItsOffset) {
    const int fd = platform::scratch_file();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::string bytes;
    };
    // Line ends and DOS's end-of-file byte are bytes like any other.
    const Case cases[] = {
        {"line ends", 0, std::string("a\nb\r\nc\r", 7)},
        {"an end-of-file byte and a zero", 100, std::string("\x1A\0\x1A", 3)},
        {"past what a pipe holds", 70'000, "far"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(platform::write_at(fd, c.bytes.data(), c.bytes.size(), c.offset),
                  static_cast<long long>(c.bytes.size()))
            << c.what;
    }
    for (const Case& c : cases) {
        std::string back(c.bytes.size(), '?');
        ASSERT_EQ(platform::read_at(fd, back.data(), back.size(), c.offset), static_cast<long long>(back.size()))
            << c.what;
        EXPECT_EQ(back, c.bytes) << c.what;
    }
    ASSERT_TRUE(platform::truncate_file(fd, 3));
    char rest[8];
    EXPECT_EQ(platform::read_at(fd, rest, sizeof rest, 0), 3) << "truncated to three bytes";
    close_fd(fd);
}

// A child program that watches for end requests, and the request sent to it.
TEST(PlatformSystem, AnEndRequestReachesTheProgramAndWakesItsSleep) {
    const fs::path child = program_directory() / "platform_system_child";
    const fs::path dir = scratch_dir("end");
    struct Case {
        const char* what;
        int kind;  // as the program sees it: 128 + kind is its exit code
    };
#ifdef _WIN32
    const Case cases[] = {{"the session ending (logoff, shutdown)", 15}, {"Ctrl+Break", 21}, {"Ctrl+C", 2}};
    std::string skipped;
#else
    const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGUSR1", SIGUSR1}};
#endif
    for (const Case& c : cases) {
        const fs::path ready = dir / (std::string("ready-") + std::to_string(c.kind));
        const auto started = std::chrono::steady_clock::now();
#ifdef _WIN32
        std::wstring line = L"\"" + child.wstring() + L".exe\" watch \"" + ready.wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // Ctrl+C reaches every program of the console, Ctrl+Break can be sent to a group:
        // only the child's for that, and no group of its own for Ctrl+C, which a new group
        // starts with ignored.
        if (c.kind == 2 && !wine()) {
            // Here that would stop the test runner and whatever else shares the console.
            skipped += "Ctrl+C is tried under Wine only ";
            continue;
        }
        const DWORD group = c.kind == 2 ? 0 : CREATE_NEW_PROCESS_GROUP;
        ASSERT_NE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, group, nullptr, nullptr, &si, &pi), 0);
        CloseHandle(pi.hThread);
        while (!fs::exists(ready) && std::chrono::steady_clock::now() - started < 30s)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready)) << c.what << ": the child never got ready";
        bool sent = false;
        if (c.kind == 21 || c.kind == 2) {
            // Through the console the child shares with us; we let Ctrl+C pass us by.
            if (c.kind == 2) SetConsoleCtrlHandler(let_pass, TRUE);
            sent = GenerateConsoleCtrlEvent(c.kind == 2 ? CTRL_C_EVENT : CTRL_BREAK_EVENT,
                                            c.kind == 2 ? 0 : pi.dwProcessId) != 0;
            if (!sent)
                skipped += std::string("the system refuses to send ") + c.what + " here (error " +
                           std::to_string(GetLastError()) + ") ";
        } else {
            // The session's end comes to every top-level window: first the question whether
            // it may end, which the program must not refuse, then the end.
            const HWND window = top_level_window_of(pi.dwProcessId);
            if (window == nullptr && !can_make_windows()) {
                skipped += "no desktop to make windows on here (Wine without a display) ";
                TerminateProcess(pi.hProcess, 1);
                CloseHandle(pi.hProcess);
                continue;
            }
            EXPECT_NE(window, nullptr) << c.what << ": the program has no window to hear the session's end";
            DWORD_PTR may_end = FALSE;
            if (window != nullptr && SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                                         SMTO_ABORTIFHUNG, 5000, &may_end) != 0) {
                EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE)) << c.what << ": the program refuses the logoff";
                sent = PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF) != 0;
            }
        }
        if (!sent) {
            TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hProcess);
            continue;
        }
        const bool ended = WaitForSingleObject(pi.hProcess, 30'000) == WAIT_OBJECT_0;
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        if (!ended) TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        ASSERT_TRUE(ended) << c.what << ": the child slept on";
        const int exit_code = static_cast<int>(code);
#else
        const std::string path = child.string(), ready_path = ready.string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A signal the test runner was started with ignored would stay ignored (as the
            // program keeps it): the child starts with the signal's default.
            ::signal(c.kind, SIG_DFL);
            ::execl(path.c_str(), path.c_str(), "watch", ready_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        while (!fs::exists(ready) && std::chrono::steady_clock::now() - started < 30s)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready)) << c.what << ": the child never got ready";
        ::kill(pid, c.kind);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the signal killed the child instead of reaching it";
        const int exit_code = WEXITSTATUS(status);
#endif
        EXPECT_EQ(exit_code, 128 + c.kind) << c.what;
        // The child sleeps a minute unless the request wakes it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.what << ": the request did not wake the sleep";
    }
    fs::remove_all(dir);
#ifdef _WIN32
    if (!skipped.empty()) GTEST_SKIP() << skipped;
#endif
}

TEST(PlatformSystem, AChildGetsItsArgumentsAsTheyWereAndBothPipesBytes) {
    const ChildOnPath on_path;
    ASSERT_TRUE(platform::on_path("platform_system_child"));
    const fs::path dir = scratch_dir("child");
    const fs::path output = dir / "out.bin";
    const int out_fd = open_for_child(output);
    ASSERT_GE(out_fd, 0);
    std::FILE* log = platform::scratch_stream();
    ASSERT_NE(log, nullptr);

    // What a shell or a careless quoting would change: spaces, quotes, backslashes before
    // quotes and at the end, nothing at all, a shell's special characters, UTF-8.
    const std::vector<std::string> tricky = {
        "plain",
        "two words",
        "",
        "say \"hi\"",
        "back\\slash",
        "trailing\\",
        "space and trailing \\",
        "\\\"",
        "\\\\\"\\\\",
        "tab\there",
        "&|<>^%PATH%$HOME`x`;*",
        "--flag=a b",
        "\xc3\xbc\xc3\xb1\xc3\xaf c\xc3\xb6"
        "de \xe2\x98\x85",
    };
    platform::ChildStart start;
    start.program = "platform_system_child";
    start.args = {"echo", "{video}", "{audio}", "{output}"};
    start.args.insert(start.args.end(), tricky.begin(), tricky.end());
    start.output_fd = out_fd;
    start.log_fd = fileno(log);
    platform::Child child;
    ASSERT_TRUE(platform::start_child(start, child)) << std::strerror(errno);

    // More than a pipe holds, so that the writes wait for the reader.
    const std::vector<std::uint8_t> video = pattern(600'000, 1), audio = pattern(70'001, 2);
    bool video_ok = false, audio_ok = false;
    std::thread writer;
    platform::with_signals_blocked([&] {
        writer = std::thread([&] {
            video_ok = child.video.write_all(video.data(), video.size());
            child.video.close();
            audio_ok = child.audio.write_all(audio.data(), audio.size());
            child.audio.close();
        });
    });
    writer.join();
    EXPECT_TRUE(video_ok);
    EXPECT_TRUE(audio_ok);
    const platform::ChildEnd end = wait_child(child.process, 30s);
    ASSERT_TRUE(end.ended) << "the child did not end";
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 0);

    close_fd(out_fd);
    std::string expected;
    for (const std::string& a : tricky) expected += std::to_string(a.size()) + ":" + a + "\n";
    expected += "video " + std::to_string(video.size()) + " " + std::to_string(checksum(video)) + "\n";
    expected += "audio " + std::to_string(audio.size()) + " " + std::to_string(checksum(audio)) + "\n";
    EXPECT_EQ(read_file(output), expected);

    std::rewind(log);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, log), nullptr) << "nothing came on the child's standard error";
    EXPECT_EQ(std::string(line).substr(0, 10), "child here");
    std::fclose(log);
    fs::remove_all(dir);
}

TEST(PlatformSystem, AChildThatStopsReadingLeavesNoWriterHanging) {
    const ChildOnPath on_path;
    const std::vector<std::uint8_t> lots = pattern(4'000'000, 3);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool wake;  // the writer is woken from the side, as a cancelled recording does
        int code;   // the child's exit code when it ends by itself, or -1: it is stopped
    };
    const Case cases[] = {
        {"a child that exits at once", {"quit", "7"}, false, 7},
        {"a child that reads nothing, woken writer", {"hang", "{video}", "{audio}"}, true, -1},
    };
    for (const Case& c : cases) {
        platform::ChildStart start;
        start.program = "platform_system_child";
        start.args = c.args;
        platform::Child child;
        ASSERT_TRUE(platform::start_child(start, child)) << c.what << ": " << std::strerror(errno);
        if (c.wake) {
            // Taken by nobody yet: the reader is behind once something is written.
            ASSERT_TRUE(child.video.write_all("12345", 5)) << c.what;
            std::this_thread::sleep_for(100ms);
            bool knows_unread = true;
#ifdef _WIN32
            // Wine refuses to tell how much of a pipe is unread; drained() then says all is,
            // which only sends a recording's other input to disk sooner.
            knows_unread = !wine();
#endif
            if (knows_unread) {
                EXPECT_FALSE(child.video.drained()) << c.what << ": bytes nobody read count as taken";
            }
        }
        std::atomic<bool> returned{false};
        bool ok = true;
        std::thread writer;
        platform::with_signals_blocked([&] {
            writer = std::thread([&] {
                ok = child.video.write_all(lots.data(), lots.size());
                returned = true;
            });
        });
        if (c.wake) {
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(returned.load()) << c.what << ": a pipe nobody reads took 4 MB";
            child.video.wake();
        }
        const auto started = std::chrono::steady_clock::now();
        while (!returned.load() && std::chrono::steady_clock::now() - started < 20s) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(returned.load()) << c.what << ": the writer hangs";
        writer.join();
        EXPECT_FALSE(ok) << c.what << ": the write did not fail";
        if (c.code < 0) platform::stop_child(child.process, true);
        const platform::ChildEnd end = wait_child(child.process, 20s);
        ASSERT_TRUE(end.ended) << c.what << ": the child is still there";
        if (c.code >= 0) {
            EXPECT_FALSE(end.signalled) << c.what;
            EXPECT_EQ(end.code, c.code) << c.what;
        }
    }
}

// Whether a process is gone (or only waits to be reaped), waiting up to the limit.
bool process_ends(unsigned long id, std::chrono::seconds limit) {
#ifdef _WIN32
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (h == nullptr) return true;
    const bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
#else
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string pid, name, state;
        if (!(stat >> pid >> name >> state) || state == "Z" || state == "X") return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
#endif
}

TEST(PlatformSystem, AChildDiesWithTheProgramThatStartedIt) {
    // The program killed outright, with no clean-up of its own: its encoder must not stay.
    const ChildOnPath on_path;
    const fs::path dir = scratch_dir("orphan");
    const fs::path ready = dir / "grandchild";
    platform::ChildStart start;
    start.program = "platform_system_child";
    start.args = {"parent", ready.string()};
    platform::Child parent;
    ASSERT_TRUE(platform::start_child(start, parent)) << std::strerror(errno);
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(ready) && std::chrono::steady_clock::now() - started < 30s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready)) << "the program never started its child";
    unsigned long grandchild = 0;
    std::ifstream(ready) >> grandchild;
    ASSERT_NE(grandchild, 0UL);
    EXPECT_FALSE(process_ends(grandchild, 0s)) << "the child ended before the test could kill its parent";
    platform::stop_child(parent.process, true);
    ASSERT_TRUE(wait_child(parent.process, 20s).ended);
    EXPECT_TRUE(process_ends(grandchild, 20s)) << "the child outlived the program that started it";
    fs::remove_all(dir);
}

TEST(PlatformSystem, AProgramNotOnPathDoesNotStart) {
    const ChildOnPath on_path;
    EXPECT_FALSE(platform::on_path("no-such-program-here"));
    platform::ChildStart start;
    start.program = "no-such-program-here";
    platform::Child child;
    errno = 0;
    const bool started = platform::start_child(start, child);
    if (started) {
        // POSIX starts the child and its exec fails: it ends with 127.
        const platform::ChildEnd end = wait_child(child.process, 20s);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.code, 127);
    } else {
        EXPECT_EQ(errno, ENOENT);
    }
}

}  // namespace
