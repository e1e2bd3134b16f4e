// The signal handlers.
#include "host/signals.h"

namespace host {

std::atomic<int> pending_signal{0};

namespace {
extern "C" void note_signal(int sig) { pending_signal.store(sig); }
}  // namespace

SignalHandlers::SignalHandlers() {
    pending_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
}

SignalHandlers::~SignalHandlers() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

}  // namespace host
