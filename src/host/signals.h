// SIGINT and SIGTERM while the intro runs: the handler only notes the signal, and the host
// acts on it at the next retrace or key wait (ending at once, or as Esc in the window's
// show), so every way out still removes the temporary file and half-written captures.
#pragma once

#include <signal.h>

#include <atomic>

namespace host {

// The signal caught and not yet acted on, or 0.
extern std::atomic<int> pending_signal;

// Installs the handlers for its lifetime; the previous handlers come back afterwards.
class SignalHandlers {
public:
    SignalHandlers();
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// Thrown through the intro when the program is to end at once; carries the exit code.
struct EndNow {
    int code;
};

}  // namespace host
