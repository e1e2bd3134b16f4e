// SPDX-License-Identifier: GPL-2.0-or-later
// The one way a test starts a program: an argument vector (no shell in between unless the
// test asks for one), a working directory, changes to the environment, the bytes of standard
// input, and limits on time, file size, memory and kept output. What comes back is the exit
// code or the signal, and the output. Past its time limit the program is killed with all it
// started (a process group on POSIX, a job object on Windows), and nothing a test starts
// outlives the test program (see scratch.h for the directories).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A short show headless takes well under a second; the rest is room for a machine that is
// busy with other builds.
inline constexpr std::chrono::seconds default_time_limit{20};
// The largest file a test's program may write. A .y4m recording grows by up to 1 GB a
// second; a run that never ends would fill the disk without a cap. (POSIX only: Windows has
// no such limit for a process.)
inline constexpr std::uint64_t file_size_limit_bytes = std::uint64_t{4} << 30;
// What is kept of each output of a program; a runaway program's messages stop here.
inline constexpr std::size_t output_limit_bytes = std::size_t{16} << 20;

// A program could not be started, overran a limit a helper treats as fatal, or a scratch
// directory could not be made. Thrown, so that the test stops at once; GoogleTest reports
// the message as the test's failure.
class TestRunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a standard output of the program goes.
enum class Output {
    capture,  // into Outcome::out (or ::err)
    discard,  // the null device
    file,     // the file at RunOptions::out_path (or err_path), created or emptied
    merged,   // standard error only: wherever standard output goes, as `2>&1`
    fd,       // POSIX only: the test's own descriptor RunOptions::out_fd (a pipe, say)
};

struct RunOptions {
    fs::path cwd;  // empty: the test's own
    // NAME and VALUE set for the program, or NAME and nothing: removed from its environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> input;  // standard input's bytes; none: the null device
    std::chrono::milliseconds time_limit = default_time_limit;
    std::uint64_t file_size_limit = file_size_limit_bytes;  // 0: none
    std::uint64_t memory_limit_bytes = 0;                   // address space (POSIX), memory (Windows); 0: none
    std::size_t output_limit = output_limit_bytes;          // for each captured output
    Output out = Output::capture;
    Output err = Output::capture;
    fs::path out_path, err_path;  // for Output::file (a device such as /dev/full too)
    int out_fd = -1;              // for Output::fd
    // The program has ended only once nobody holds its captured outputs open any more (a
    // program it left in the background may still write): as a shell's `$(...)` waits.
    bool until_output_closes = false;
    // What the program started is left running once it has ended by itself, for a test that
    // checks the program stops its own children; still killed at the time limit. POSIX only:
    // on Windows the job object takes them all when the program has been waited for.
    bool leave_started_programs = false;
};

struct Outcome {
    int exit_code = -1;  // the exit status when the program ended by itself, else -1
    int signal = 0;      // the signal that ended it (POSIX), else 0
    bool timed_out = false;
    bool output_cut = false;  // a captured output passed RunOptions::output_limit
    std::string out, err;
    double seconds = 0;  // from the start to the end

    // As a shell reports it: the exit status, or 128 + the signal.
    int status() const { return signal != 0 ? 128 + signal : exit_code; }
};

// A started program. Whatever of it is still running when this goes is killed with all it
// started, so that a failed assertion leaves nothing behind.
class Process {
public:
    // Starts `argv` (argv[0] is looked up on PATH when it holds no directory). Throws
    // TestRunError when it cannot be started, with the reason.
    explicit Process(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Whether the program is still running (it is not yet waited for).
    bool running();
    // Waits up to `limit`; the outcome once it has ended, or nothing while it still runs.
    std::optional<Outcome> wait_for(std::chrono::milliseconds limit);
    // Waits until the options' time limit from the start; past it the program is killed
    // with all it started, and the outcome says timed_out.
    Outcome wait();
    // Kills the program with all it started, and the outcome.
    Outcome kill();
    // What it has written so far on a captured standard output.
    std::string output();
#ifndef _WIN32
    // Sends `sig` to the program itself (not to what it started), while it runs.
    void signal(int sig);
    long pid() const;
#endif

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Runs `argv` to its end under the options' limits; a run past its time limit comes back
// killed and timed_out.
Outcome run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// For a test that must have a shell: `line` through /bin/sh -c (cmd.exe /c on Windows).
Outcome run_shell(const std::string& line, const RunOptions& options = {});

// `s` as one word for /bin/sh.
std::string shell_quoted(const std::string& s);

// The directory of the running test program, where the build puts its helper programs too.
fs::path this_program_dir();

// Looks `program` up as a shell would (PATH); the full path, or nothing.
std::optional<fs::path> find_on_path(const std::string& program);

}  // namespace testing_support
