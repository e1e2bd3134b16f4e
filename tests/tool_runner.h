// SPDX-License-Identifier: GPL-2.0-or-later
// Running the build tools (and other programs) from a test: a scratch directory of the
// test's own for the fixture files a tool reads and the file it writes, and the tool's exit
// code and messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_run.h"

namespace tool_runner {

namespace fs = std::filesystem;

struct Result {
    int exit_code;  // -1 when the command did not exit by itself
    std::string output;
};

// Quoted for the shell; the paths the tests use hold no single quote.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

namespace detail {

// Under the time limit of every program a test starts (guarded_run.h).
inline Result capture(const std::string& command) {
    testing_support::LimitedRun r = testing_support::run_limited(command, testing_support::default_time_limit);
    return {r.exit_code, std::move(r.out)};
}

}  // namespace detail

// A shell command's exit code and what it printed on stdout and stderr together.
inline Result run(const std::string& command) { return detail::capture(command + " 2>&1"); }

// A tool run with these arguments: its exit code and what it printed on stderr, where a
// fault must go to fail the build (stdout is dropped).
inline Result run_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::string command = quoted(tool);
    for (const std::string& a : args) command += " " + quoted(a);
    return detail::capture(command + " 2>&1 >/dev/null");
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each line followed by LF.
inline void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& l : lines) out << l << '\n';
}

// A directory of the running test's own, so that tests may run in parallel; it goes, with
// whatever the test left in it, when the test ends (or, if the test is stopped, when the
// test program does).
using ScratchDir = testing_support::ScratchDir;

}  // namespace tool_runner
