// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into every test program: a test that runs past its time limit (an intro that never
// sees Esc, say, run inside the test itself) is stopped with one line naming it and the
// limit, after its child programs are killed and its scratch directories removed. The limit
// is STARWRITER_TEST_LIMIT_S seconds (default 480: well past the slowest test on a busy
// two-core machine, and under CTest's 600; 0 turns the watchdog off, for a debugger).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/scratch.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long default_limit_s = 480;

long limit_s() {
    const char* v = std::getenv("STARWRITER_TEST_LIMIT_S");
    if (v == nullptr || *v == '\0') return default_limit_s;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n >= 0) ? n : default_limit_s;
}

// Never destroyed: the thread may still be waiting on it while the program exits.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    clock_type::time_point deadline;
    std::string test;
    bool thread_started = false;
};

State& state() {
    static State* s = new State;
    return *s;
}

void watch(long limit) {
    State& s = state();
    std::unique_lock guard(s.lock);
    for (;;) {
        if (!s.armed) {
            s.changed.wait(guard);
            continue;
        }
        if (s.changed.wait_until(guard, s.deadline) == std::cv_status::timeout && s.armed &&
            clock_type::now() >= s.deadline) {
            std::fprintf(stderr, "%s ran past the test time limit of %ld s and was stopped\n", s.test.c_str(), limit);
            std::fflush(stderr);
            testing_support::leftovers().clean_up();
            std::_Exit(1);
        }
    }
}

class Watchdog final : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& info) override {
        const long limit = limit_s();
        if (limit == 0) return;
        State& s = state();
        const std::lock_guard guard(s.lock);
        if (!s.thread_started) {
            std::thread(watch, limit).detach();
            s.thread_started = true;
        }
        s.test = std::string(info.test_suite_name()) + "." + info.name();
        s.deadline = clock_type::now() + std::chrono::seconds(limit);
        s.armed = true;
        s.changed.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        State& s = state();
        const std::lock_guard guard(s.lock);
        s.armed = false;
        s.changed.notify_all();
    }
};

[[maybe_unused]] const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

}  // namespace
