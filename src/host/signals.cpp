// SPDX-License-Identifier: GPL-2.0-or-later
// The signal handlers, and the way out from inside one.
#include "host/signals.h"

#include <cstring>

namespace host {

std::atomic<int> pending_signal{0};

namespace {

std::atomic<bool> ending_at_once{false};

// Fixed tables, so that the handler reads them without locks or the heap. A slot's name is
// written before it is marked used and unmarked before it is reused.
constexpr std::size_t max_path_bytes = 4096;
struct PathSlot {
    std::atomic<bool> used{false};
    char path[max_path_bytes] = {};
};
std::array<PathSlot, 16> emergency_paths;
std::array<std::atomic<std::intptr_t>, 4> emergency_processes{};

// Only async-signal-safe calls from here on.
[[noreturn]] void exit_from_handler(int sig) {
    for (auto& p : emergency_processes)
        if (const std::intptr_t child = p.load(); child != 0) platform::emergency_stop_child(child);
    for (PathSlot& s : emergency_paths)
        if (s.used.load()) platform::emergency_remove_file(s.path);
    // Then the directories, now that the files in them are gone.
    for (PathSlot& s : emergency_paths)
        if (s.used.load()) platform::emergency_remove_directory(s.path);
    platform::emergency_exit(128 + sig);
}

void note_signal(int sig) {
    // SIGPIPE and SIGXFSZ come from the program's own writes, again on every write that
    // fails the same way while it cleans up: they never count as the user insisting.
    if (!platform::raised_by_own_write(sig) && (pending_signal.load() != 0 || ending_at_once.load()))
        exit_from_handler(sig);
    int none = 0;
    pending_signal.compare_exchange_strong(none, sig);
}

}  // namespace

SignalHandlers::SignalHandlers() {
    pending_signal = 0;
    ending_at_once = false;
    platform::watch_end_requests(note_signal);
}

SignalHandlers::~SignalHandlers() {
    platform::stop_watching_end_requests();
    // The run is over: nothing is left for a handler to remove or stop.
    for (PathSlot& s : emergency_paths) s.used = false;
    for (auto& p : emergency_processes) p = 0;
}

void note_ending_at_once() { ending_at_once = true; }

void remove_on_emergency_exit(const std::string& path) {
    if (path.size() >= max_path_bytes) return;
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

void stop_on_emergency_exit(std::intptr_t child) {
    for (auto& p : emergency_processes) {
        std::intptr_t none = 0;
        if (p.compare_exchange_strong(none, child)) return;
    }
}

void forget_process_on_emergency_exit(std::intptr_t child) {
    for (auto& p : emergency_processes) {
        std::intptr_t expected = child;
        p.compare_exchange_strong(expected, 0);
    }
}

}  // namespace host
