// SPDX-License-Identifier: GPL-2.0-or-later
// The signal handlers, and the way out from inside one.
#include "host/signals.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

std::atomic<int> pending_signal{0};

namespace {

std::atomic<bool> ending_at_once{false};
pthread_t main_thread;

// Fixed tables, so that the handler reads them without locks or the heap. A slot's name is
// written before it is marked used and unmarked before it is reused.
struct PathSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
std::array<PathSlot, 16> emergency_paths;
std::array<std::atomic<pid_t>, 4> emergency_processes{};

// Only async-signal-safe calls from here on.
[[noreturn]] void exit_from_handler(int sig) {
    for (auto& p : emergency_processes)
        if (const pid_t pid = p.load(); pid > 0) ::kill(pid, SIGTERM);
    for (PathSlot& s : emergency_paths)
        if (s.used.load()) ::unlink(s.path);
    // Then the directories, now that the files in them are gone.
    for (PathSlot& s : emergency_paths)
        if (s.used.load()) ::rmdir(s.path);
    ::_exit(128 + sig);
}

extern "C" void note_signal(int sig) {
    const int saved_errno = errno;
    // Signals go to any thread; the main thread is the one that must wake from a blocking
    // call and act, so the others pass theirs on to it.
    if (pthread_equal(pthread_self(), main_thread) == 0) {
        pthread_kill(main_thread, sig);
        errno = saved_errno;
        return;
    }
    // SIGPIPE and SIGXFSZ come from the program's own writes, again on every write that
    // fails the same way while it cleans up: they never count as the user insisting.
    const bool from_own_write = sig == SIGPIPE || sig == SIGXFSZ;
    if (!from_own_write && (pending_signal.load() != 0 || ending_at_once.load())) exit_from_handler(sig);
    int none = 0;
    pending_signal.compare_exchange_strong(none, sig);
    errno = saved_errno;
}

}  // namespace

SignalHandlers::SignalHandlers() {
    pending_signal = 0;
    ending_at_once = false;
    main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigfillset(&sa.sa_mask);  // one handler at a time
    sa.sa_flags = 0;          // no SA_RESTART: a blocking call returns with EINTR
    for (std::size_t i = 0; i < terminating_signals.size(); ++i) {
        // A signal the program was started with ignored (nohup's SIGHUP, a shell's `trap ""`)
        // stays ignored: whoever started it asked for that.
        sigaction(terminating_signals[i], nullptr, &old_[i]);
        if (old_[i].sa_handler != SIG_IGN) sigaction(terminating_signals[i], &sa, nullptr);
    }
}

SignalHandlers::~SignalHandlers() {
    for (std::size_t i = 0; i < terminating_signals.size(); ++i) sigaction(terminating_signals[i], &old_[i], nullptr);
    // The run is over: nothing is left for a handler to remove or stop.
    for (PathSlot& s : emergency_paths) s.used = false;
    for (auto& p : emergency_processes) p = 0;
}

void note_ending_at_once() { ending_at_once = true; }

void remove_on_emergency_exit(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (PathSlot& s : emergency_paths) {
        if (s.used.load()) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.used = true;
        return;
    }
}

void forget_on_emergency_exit(const std::string& path) {
    for (PathSlot& s : emergency_paths)
        if (s.used.load() && path == s.path) s.used = false;
}

void stop_on_emergency_exit(pid_t pid) {
    for (auto& p : emergency_processes) {
        pid_t none = 0;
        if (p.compare_exchange_strong(none, pid)) return;
    }
}

void forget_process_on_emergency_exit(pid_t pid) {
    for (auto& p : emergency_processes) {
        pid_t expected = pid;
        p.compare_exchange_strong(expected, 0);
    }
}

}  // namespace host
