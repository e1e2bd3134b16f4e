// SPDX-License-Identifier: GPL-2.0-or-later
// The host's process, time and console on Linux and other POSIX systems: the monotonic
// clock, the signal handlers, the terminal, the display's drivers, and ffmpeg's process and
// pipes.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/platform.h"

namespace host::platform {

// --- Time ---------------------------------------------------------------------------------

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    // An interrupted sleep returns early; the pacer sleeps again if there is time left.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

void fine_timers() {
#ifdef __linux__
    // The spin before each tick is short only if a sleep ends close to its deadline.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

// --- Ending -------------------------------------------------------------------------------

namespace {

EndRequest end_note = nullptr;
pthread_t watching_thread;
std::array<struct sigaction, terminating_signals.size()> old_actions{};
bool watching = false;

extern "C" void on_signal(int sig) {
    const int saved_errno = errno;
    // Signals go to any thread; the watching thread is the one that must wake from a
    // blocking call and act, so the others pass theirs on to it.
    if (pthread_equal(pthread_self(), watching_thread) == 0) {
        pthread_kill(watching_thread, sig);
    } else if (const EndRequest note = end_note; note != nullptr) {
        note(sig);
    }
    errno = saved_errno;
}

}  // namespace

void watch_end_requests(EndRequest note) {
    end_note = note;
    watching_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigfillset(&sa.sa_mask);  // one handler at a time
    sa.sa_flags = 0;          // no SA_RESTART: a blocking call returns with EINTR
    for (std::size_t i = 0; i < terminating_signals.size(); ++i) {
        // A signal the program was started with ignored (nohup's SIGHUP, a shell's `trap ""`)
        // stays ignored: whoever started it asked for that.
        sigaction(terminating_signals[i], nullptr, &old_actions[i]);
        if (old_actions[i].sa_handler != SIG_IGN) sigaction(terminating_signals[i], &sa, nullptr);
    }
    watching = true;
}

void stop_watching_end_requests() {
    if (!watching) return;
    watching = false;
    for (std::size_t i = 0; i < terminating_signals.size(); ++i)
        sigaction(terminating_signals[i], &old_actions[i], nullptr);
    end_note = nullptr;
}

void with_signals_blocked(const std::function<void()>& start) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    // The mask comes back even when no thread could be started.
    struct Restore {
        const sigset_t& mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old};
    start();
}

bool raised_by_own_write(int kind) { return kind == SIGPIPE || kind == SIGXFSZ; }

void emergency_remove_file(const char* path) { ::unlink(path); }
void emergency_remove_directory(const char* path) { ::rmdir(path); }
void emergency_stop_child(std::intptr_t child) {
    if (child > 0) ::kill(static_cast<pid_t>(child), SIGTERM);
}
void emergency_exit(int code) { ::_exit(code); }

// --- The console --------------------------------------------------------------------------

bool is_console(int stream) { return ::isatty(stream) != 0; }
void prepare_console() {}
void restore_console() {}

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// --- The window ---------------------------------------------------------------------------

// Only a real display will do: Wayland or X11 where their display is named, else the
// console. SDL would otherwise fall back to an invisible offscreen "display" and the
// program would wait for keys nobody can type.
std::string video_drivers() {
    std::string drivers;
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) drivers += "wayland,";
    if (std::getenv("DISPLAY") != nullptr) drivers += "x11,";
    drivers += "kmsdrm";
    return drivers;
}

std::string missing_display() {
    if (std::getenv("WAYLAND_DISPLAY") != nullptr || std::getenv("DISPLAY") != nullptr) return {};
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

// --- Scratch files ------------------------------------------------------------------------

int scratch_file() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/.starwriter-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.c_str());
    return fd;
}

long long read_at(int fd, void* data, std::size_t n, std::uint64_t offset) {
    return ::pread(fd, data, n, static_cast<off_t>(offset));
}

long long write_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    return ::pwrite(fd, data, n, static_cast<off_t>(offset));
}

bool truncate_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

std::FILE* scratch_stream() { return std::tmpfile(); }

// --- Child programs -----------------------------------------------------------------------

void ChildPipe::release() {
    close();
    if (wake_ >= 0) ::close(static_cast<int>(wake_));
    wake_ = -1;
}

bool ChildPipe::write_all(const void* data, std::size_t n) {
    const int fd = static_cast<int>(handle_);
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return false;
        // The pipe is full: wait for room, or for wake().
        std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {static_cast<int>(wake_), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
    }
    return true;
}

bool ChildPipe::drained() const {
    int unread = 0;
    return ::ioctl(static_cast<int>(handle_), FIONREAD, &unread) == 0 && unread == 0;
}

void ChildPipe::wake() {
    const std::uint64_t one = 1;
    if (::write(static_cast<int>(wake_), &one, sizeof one) < 0) {
        // The counter is full: the writer is being woken already.
    }
}

void ChildPipe::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

const char* how_to_get_ffmpeg() { return "install Debian's ffmpeg package"; }

bool start_child(const ChildStart& start, Child& child) {
    // The child reads the pictures on its standard input and the samples on descriptor 3,
    // and writes into the file we created, handed over as descriptor 4.
    int video_pipe[2], audio_pipe[2];
    if (::pipe2(video_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(audio_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(video_pipe[0]);
        ::close(video_pipe[1]);
        errno = error;
        return false;
    }
    const auto close_all = [&] {
        const int error = errno;
        for (int fd : {video_pipe[0], video_pipe[1], audio_pipe[0], audio_pipe[1]}) ::close(fd);
        errno = error;
    };
    const int video_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int audio_wake = video_wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (audio_wake < 0) {
        const int error = errno;
        if (video_wake >= 0) ::close(video_wake);
        errno = error;
        close_all();
        return false;
    }
    std::vector<std::string> args;
    args.emplace_back(start.program);
    for (const std::string& a : start.args) {
        if (a == "{video}") args.emplace_back("pipe:0");
        else if (a == "{audio}") args.emplace_back("pipe:3");
        else if (a == "{output}") args.emplace_back("/dev/fd/4");
        else args.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(video_wake);
        ::close(audio_wake);
        errno = error;
        close_all();
        return false;
    }
    if (pid == 0) {
        // A group of its own, so a Ctrl+C at the terminal reaches only us and we stop it;
        // and it dies with us if we are killed.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A file grown past the size limit should fail the child's write, which says so.
        ::signal(SIGXFSZ, SIG_IGN);
        // Out of the way of 0..4 first, then into place (dup2 clears close-on-exec).
        const int v = ::fcntl(video_pipe[0], F_DUPFD, 10);
        const int a = ::fcntl(audio_pipe[0], F_DUPFD, 10);
        const int o = start.output_fd >= 0 ? ::fcntl(start.output_fd, F_DUPFD, 10) : ::open("/dev/null", O_WRONLY);
        const int l = start.log_fd >= 0 ? ::fcntl(start.log_fd, F_DUPFD, 10) : ::open("/dev/null", O_WRONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        if (v < 0 || a < 0 || o < 0 || l < 0 || null < 0) ::_exit(127);
        ::dup2(v, 0);
        ::dup2(null, 1);
        ::dup2(l, 2);
        ::dup2(a, 3);
        ::dup2(o, 4);
        for (int fd : {v, a, o, l, null}) ::close(fd);
        ::execvp(start.program, argv.data());
        ::_exit(127);
    }
    ::close(video_pipe[0]);
    ::close(audio_pipe[0]);
    // Writes never block: a full pipe is waited for in poll(), which wake() ends.
    for (int fd : {video_pipe[1], audio_pipe[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    child.process = pid;
    child.output_name = "/dev/fd/4";
    child.video = ChildPipe{};
    child.audio = ChildPipe{};
    child.video.handle_ = video_pipe[1];
    child.video.wake_ = video_wake;
    child.audio.handle_ = audio_pipe[1];
    child.audio.wake_ = audio_wake;
    return true;
}

ChildEnd poll_child(std::intptr_t& process) {
    ChildEnd end;
    if (process <= 0) {
        end.ended = true;
        return end;
    }
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return end;
    end.ended = true;
    if (r > 0 && WIFSIGNALED(status)) {
        end.signalled = true;
        end.code = WTERMSIG(status);
    } else if (r > 0 && WIFEXITED(status)) {
        end.code = WEXITSTATUS(status);
    }
    process = -1;
    return end;
}

void stop_child(std::intptr_t process, bool at_once) {
    if (process > 0) ::kill(static_cast<pid_t>(process), at_once ? SIGKILL : SIGTERM);
}

}  // namespace host::platform

#endif
