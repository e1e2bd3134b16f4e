// SPDX-License-Identifier: GPL-2.0-or-later
// A shell line under the limits every test's program runs under (support/process.h), for
// the tests that want a failure at once rather than an outcome to look at: past its time
// limit, or once a file it writes passes the size limit, the line and everything it started
// are killed and the test fails with one line saying so.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "support/process.h"
#include "support/scratch.h"

namespace testing_support {

struct LimitedRun {
    int exit_code = -1;  // -1 when the command did not exit by itself
    std::string out;     // stdout and stderr together
};

namespace detail {

inline std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace detail

// Runs `command` with /bin/sh, stdin from the null device, stdout and stderr together into
// the result, until the shell has ended and nothing holds its output open. Past `limit` its
// whole process group is killed and TestRunError is thrown; so it is when a file it writes
// passes file_size_limit_bytes.
inline LimitedRun run_limited(const std::string& command, std::chrono::milliseconds limit) {
    RunOptions o;
    o.time_limit = limit;
    o.err = Output::merged;
    o.until_output_closes = true;
    const Outcome r = run_shell(command, o);
    if (r.timed_out)
        throw TestRunError("`" + command + "` ran past its time limit of " + detail::seconds_text(limit) +
                           " and was killed");
#ifndef _WIN32
    // A program killed for the size of a file, or the shell reporting that it was.
    if (r.signal == SIGXFSZ || r.exit_code == 128 + SIGXFSZ)
        throw TestRunError("`" + command + "` wrote a file past the size limit of " +
                           std::to_string(file_size_limit_bytes >> 20) + " MiB and was stopped");
#endif
    return {r.exit_code, r.out};
}

}  // namespace testing_support
