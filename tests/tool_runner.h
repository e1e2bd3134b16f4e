// SPDX-License-Identifier: GPL-2.0-or-later
// Running the build tools (and other programs) from a test: a scratch directory of the
// test's own for the fixture files a tool reads and the file it writes, and the tool's exit
// code and messages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "guarded_run.h"

namespace tool_runner {

namespace fs = std::filesystem;

struct Result {
    int exit_code;  // -1 when the command did not exit by itself
    std::string output;
};

// Quoted for the shell.
inline std::string quoted(const std::string& s) { return testing_support::shell_quoted(s); }

// A shell command's exit code and what it printed on stdout and stderr together, under the
// time limit of every program a test starts (guarded_run.h).
inline Result run(const std::string& command) {
    testing_support::LimitedRun r = testing_support::run_limited(command, testing_support::default_time_limit);
    return {r.exit_code, std::move(r.out)};
}

// A tool run with these arguments, no shell between: its exit code and what it printed on
// stderr, where a fault must go to fail the build (stdout is dropped). Past the time limit
// the test fails at once.
inline Result run_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::RunOptions o;
    o.out = testing_support::Output::discard;
    const testing_support::Outcome r = testing_support::run_program(argv, o);
    if (r.timed_out)
        throw testing_support::TestRunError("`" + tool + "` ran past its time limit of " +
                                            testing_support::detail::seconds_text(o.time_limit) + " and was killed");
    return {r.exit_code, r.err};
}

inline std::string read_file(const fs::path& path) { return testing_support::file_bytes(path); }

inline void write_file(const fs::path& path, const std::string& bytes) { testing_support::write_file(path, bytes); }

// Each line followed by LF.
inline void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& l : lines) bytes += l + '\n';
    testing_support::write_file(path, bytes);
}

// A directory of the running test's own, so that tests may run in parallel; it goes, with
// whatever the test left in it, when the test ends (or, if the test is stopped, when the
// test program does).
using ScratchDir = testing_support::ScratchDir;

}  // namespace tool_runner
