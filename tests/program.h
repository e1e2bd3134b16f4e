// SPDX-License-Identifier: GPL-2.0-or-later
// Running the built program (or any command) through a shell from a test, and reading what
// it leaves. A test that needs no shell runs its program with run_program (support/process.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guarded_run.h"

namespace testing_support {

namespace fs = std::filesystem;

struct Result {
    int exit_code = -1;
    std::string out;  // stdout and stderr together
};

// Runs a shell command line and collects its output. Past `limit` the command and
// everything it started are killed and the test fails at once, with one line naming the
// command and the limit (see guarded_run.h).
inline Result run_command(const std::string& command, std::chrono::milliseconds limit = default_time_limit) {
    LimitedRun run = run_limited(command, limit);
    return {run.exit_code, std::move(run.out)};
}

// Runs starwriter with `args` (shell words) in directory `cwd`.
inline Result run_starwriter(const std::string& args, const fs::path& cwd,
                             std::chrono::milliseconds limit = default_time_limit) {
    return run_command("cd " + shell_quoted(cwd.string()) + " && " + shell_quoted(STARWRITER_BINARY) + " " + args,
                       limit);
}

// Runs starwriter with `args` (no shell between) in directory `cwd`; past `limit` the test
// fails at once, as with run_command.
inline Result run_starwriter(const std::vector<std::string>& args, const fs::path& cwd,
                             std::chrono::milliseconds limit = default_time_limit) {
    std::vector<std::string> argv = {STARWRITER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = cwd;
    o.time_limit = limit;
    o.err = Output::merged;
    const Outcome r = run_program(argv, o);
    if (r.timed_out)
        throw TestRunError("`" STARWRITER_BINARY "` ran past its time limit of " + detail::seconds_text(limit) +
                           " and was killed");
    return {r.exit_code, r.out};
}

// starwriter's argument vector: the program, then `args`.
inline std::vector<std::string> starwriter_argv(std::vector<std::string> args) {
    args.insert(args.begin(), STARWRITER_BINARY);
    return args;
}

// `a`, then `b`: a run's arguments from a common start.
inline std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fresh directory under the temporary directory, removed when the test program ends even
// if the test fails before it removes it itself. A failure to make one fails the test at
// once, with the reason. New code can hold a ScratchDir, which goes with its scope.
inline fs::path temp_dir() { return make_scratch_dir(); }

inline std::vector<std::string> lines(const fs::path& file) {
    std::ifstream f(file);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

// The characters of a text-mode dump (NNNNNN.txt: character, attribute per cell).
inline std::string screen_text(const fs::path& txt) {
    const std::string cells = file_bytes(txt);
    std::string s;
    for (std::size_t i = 0; i < cells.size(); i += 2) s += cells[i];
    return s;
}

// DIR/NNNNNN.EXT, the dump of retrace `frame`.
// Every name in `dir`, hidden ones (the temporary names) too, sorted; none for a directory
// that is not there.
inline std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Names one after the other, a space between them, for a readable comparison.
inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s;
}

inline fs::path dump_path(const fs::path& dir, int frame, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.%s", frame, ext);
    return dir / name;
}

}  // namespace testing_support
