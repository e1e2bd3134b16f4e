// SPDX-License-Identifier: GPL-2.0-or-later
// Running the built program without a shell, as a user or a script does, with signals sent
// at given times: an argument vector of any bytes, a working directory, standard output
// wherever the test wants it, and a time limit after which the whole process group is
// killed, so that no test ever hangs. A thin form over the test kit's runner
// (support/process.h), for the tests that send signals; POSIX only.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace spawn {

struct Signal {
    double at_seconds = 0;  // after the start; sent only while the program still runs
    int sig = SIGINT;
};

struct Options {
    std::string cwd = ".";
    int stdout_fd = -1;       // -1: the null device
    std::string stdout_path;  // opened for writing when set (e.g. /dev/full)
    std::vector<Signal> signals;
    double timeout_seconds = 20;
    long address_space_bytes = 0;  // 0: no limit
    std::vector<std::string> env;  // NAME=VALUE added to the environment
};

struct Outcome {
    int exit_code = -1;   // the exit status, or 128 + the signal that killed it
    bool killed = false;  // by a signal, not by exit()
    bool timed_out = false;
    std::string err;  // standard error
    double seconds = 0;
};

inline Outcome run(const std::vector<std::string>& argv, const Options& o) {
    namespace ts = testing_support;
    ts::RunOptions ro;
    ro.cwd = o.cwd;
    ro.time_limit = std::chrono::milliseconds(static_cast<long long>(o.timeout_seconds * 1000));
    ro.memory_limit_bytes = static_cast<std::uint64_t>(o.address_space_bytes);
    ro.out = ts::Output::discard;
    if (o.stdout_fd >= 0) {
        ro.out = ts::Output::fd;
        ro.out_fd = o.stdout_fd;
    }
    if (!o.stdout_path.empty()) {
        ro.out = ts::Output::file;
        ro.out_path = o.stdout_path;
    }
    for (const std::string& e : o.env) {
        const std::size_t eq = e.find('=');
        ro.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
    }
    ts::Process p(argv, ro);
    const auto start = std::chrono::steady_clock::now();
    std::optional<ts::Outcome> r;
    for (const Signal& s : o.signals) {
        const auto at =
            start + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.at_seconds));
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
        if ((r = p.wait_for(std::max(until, std::chrono::milliseconds(0))))) break;
        p.signal(s.sig);
    }
    if (!r) r = p.wait();
    Outcome out;
    out.exit_code = r->timed_out ? -1 : r->status();
    out.killed = r->signal != 0;
    out.timed_out = r->timed_out;
    out.err = std::move(r->err);
    out.seconds = r->seconds;
    return out;
}

}  // namespace spawn
