// SPDX-License-Identifier: GPL-2.0-or-later
// The signals that end a program (Ctrl+C, a closing terminal, kill, a reader that went away,
// a file-size limit, timers; on Windows Ctrl+C, Ctrl+Break, a closing console, logoff and
// shutdown, known by the same numbers): the handler only notes the signal, and the host acts on it at
// the next retrace or key wait (ending at once, or as Esc in the window's show), so every
// way out still removes the temporary file and half-written captures.
//
// The handlers do not restart interrupted calls: a write into a pipe nobody reads, or the
// open of a FIFO with no reader, returns with EINTR instead of blocking on. A signal that
// comes while an earlier one still waits to be acted on, or while the program is already
// ending at once, cannot wait any longer: the handler removes the files registered below,
// stops the registered child processes and exits there and then.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "host/platform/platform.h"

namespace host {

// The signal caught and not yet acted on, or 0.
extern std::atomic<int> pending_signal;

// The signals handled (platform.h).
using platform::terminating_signals;

// Installs the handlers for its lifetime; the previous handlers come back afterwards.
class SignalHandlers {
public:
    SignalHandlers();
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;
};

// The program has taken a signal as the order to end at once and is cleaning up: a further
// signal ends it from the handler.
void note_ending_at_once();

// Files that a signal ending the program from its handler removes (a temporary file, a
// capture under its final name before it is complete), then empty directories registered
// the same way (the temporary file's private directory), and child processes it stops
// (SIGTERM; TerminateProcess). Registering copies the name; a full table keeps the name out (it is still removed
// on every orderly way out).
void remove_on_emergency_exit(const std::string& path);
void forget_on_emergency_exit(const std::string& path);
void stop_on_emergency_exit(std::intptr_t child);
void forget_process_on_emergency_exit(std::intptr_t child);

// Thrown through the intro when the program is to end at once; carries the exit code. From
// the moment it is made, the program is ending at once (see note_ending_at_once).
struct EndNow {
    explicit EndNow(int exit_code) : code(exit_code) { note_ending_at_once(); }
    int code;
};

// A signal noted since the last look ends the run at once (where the host waits: for a
// retrace, a pipe, the encoder).
inline void end_now_if_signalled() {
    if (const int sig = pending_signal.exchange(0); sig != 0) throw EndNow{128 + sig};
}

}  // namespace host
