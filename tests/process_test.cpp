// SPDX-License-Identifier: GPL-2.0-or-later
// The tests' process runner, with a small child program of its own (support/child.cpp):
// arguments reach the child byte for byte, the working directory, environment and standard
// input are the ones asked for, the outputs come back apart or together and stop at their
// limit, and a program past its time limit is killed. The same table runs on Linux and,
// cross-built, under Wine; signals and rlimits are POSIX only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <signal.h>
#endif

#include "support/process.h"
#include "support/scratch.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

fs::path child_program() {
#ifdef _WIN32
    return this_program_dir() / "process_child.exe";
#else
    return this_program_dir() / "process_child";
#endif
}

std::vector<std::string> child(std::vector<std::string> args) {
    args.insert(args.begin(), child_program().string());
    return args;
}

// A variable of the test's own environment, for the child to inherit or lose.
const bool inherited_set = [] {
#ifdef _WIN32
    return _putenv("STARWRITER_RUNNER_INHERITED=from the test") == 0;
#else
    return ::setenv("STARWRITER_RUNNER_INHERITED", "from the test", 1) == 0;
#endif
}();

}  // namespace

TEST(ProcessRunner, WhatTheChildGetsAndWhatComesBack) {
    ASSERT_TRUE(fs::exists(child_program())) << child_program();
    ASSERT_TRUE(inherited_set);
    const ScratchDir dir;
    fs::create_directory(dir / "a dir with spaces");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(RunOptions&)> options;
        int exit_code;
        std::string out;
        std::string err;
        bool timed_out = false;
        bool output_cut = false;
    };
    const auto none = [](RunOptions&) {};
    const auto kept_1000 = [](RunOptions& o) { o.output_limit = 1000; };
    const std::vector<Case> cases = {
        {"exit code", {"exit", "3"}, none, 3, "", ""},
        {"exit code 0", {"exit", "0"}, none, 0, "", ""},
        // Each argument arrives as one, whatever it holds: the Windows form quotes them by
        // the C runtime's rules, the POSIX one passes them as they are.
        {"arguments with spaces, quotes and backslashes",
         {"args", "two words", "say \"hi\"", "C:\\dir\\", "back\\\\\"slash", "", "tab\there", "end\\", "\\\\server\\x",
          "'single'", "a&b|c<d>e^f%PATH%"},
         none,
         0,
         "[two words]\n[say \"hi\"]\n[C:\\dir\\]\n[back\\\\\"slash]\n[]\n[tab\there]\n[end\\]\n[\\\\server\\x]\n"
         "['single']\n[a&b|c<d>e^f%PATH%]\n",
         ""},
        {"working directory",
         {"cwd"},
         [&](RunOptions& o) { o.cwd = dir / "a dir with spaces"; },
         0,
         "a dir with spaces\n",
         ""},
        {"standard input",
         {"cat"},
         [](RunOptions& o) { o.input = "line one\nline two\n"; },
         0,
         "line one\nline two\n",
         ""},
        {"standard input, much of it",
         {"cat"},
         [](RunOptions& o) { o.input = std::string(300000, 'i'); },
         0,
         std::string(300000, 'i'),
         ""},
        {"no standard input: the null device, not the terminal", {"cat"}, none, 0, "", ""},
        {"standard input the program does not read",
         {"exit", "0"},
         [](RunOptions& o) { o.input = std::string(1 << 20, 'i'); },
         0,
         "",
         ""},
        {"a variable set",
         {"env", "STARWRITER_RUNNER_SET"},
         [](RunOptions& o) {
             o.env = {{"STARWRITER_RUNNER_SET", "a value with spaces"}};
         },
         0,
         "a value with spaces\n",
         ""},
        {"a variable inherited", {"env", "STARWRITER_RUNNER_INHERITED"}, none, 0, "from the test\n", ""},
        {"a variable removed",
         {"env", "STARWRITER_RUNNER_INHERITED"},
         [](RunOptions& o) {
             o.env = {{"STARWRITER_RUNNER_INHERITED", std::nullopt}};
         },
         0,
         "(unset)\n",
         ""},
        {"outputs apart", {"err", "problem"}, none, 0, "out", "problem"},
        {"outputs together", {"err", "problem"}, [](RunOptions& o) { o.err = Output::merged; }, 0, "", ""},
        {"standard error dropped", {"err", "problem"}, [](RunOptions& o) { o.err = Output::discard; }, 0, "out", ""},
        {"output past its limit", {"spew", "200000"}, kept_1000, 0, std::string(1000, 'x'), "", false, true},
        {"output up to its limit", {"spew", "1000"}, kept_1000, 0, std::string(1000, 'x'), "", false, false},
        {"ends within its time limit", {"sleep", "50"}, [](RunOptions& o) { o.time_limit = 20s; }, 0, "woke\n", ""},
        {"killed at its time limit", {"sleep", "60000"}, [](RunOptions& o) { o.time_limit = 300ms; }, -1, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o;
        c.options(o);
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = run_program(child(c.args), o);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (!c.timed_out) {
            EXPECT_EQ(r.signal, 0);  // POSIX says SIGKILL for one killed at its limit
        }
        EXPECT_EQ(r.output_cut, c.output_cut);
        if (o.err == Output::merged) {
            // Both on one pipe, in whichever order the two streams' buffers were flushed.
            EXPECT_TRUE(r.out == "problemout" || r.out == "outproblem") << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        if (c.timed_out) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not stopped at its limit";
        }
    }
}

TEST(ProcessRunner, OutputsToFilesAndAProgramThatCannotStart) {
    const ScratchDir dir;
    RunOptions o;
    o.out = Output::file;
    o.out_path = dir / "out.txt";
    o.err = Output::file;
    o.err_path = dir / "err.txt";
    const Outcome r = run_program(child({"err", "to a file"}), o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_bytes(dir / "out.txt"), "out");
    EXPECT_EQ(file_bytes(dir / "err.txt"), "to a file");

    EXPECT_THROW(run_program({(dir / "no such program").string()}), TestRunError);
    RunOptions missing_output;
    missing_output.out = Output::file;
    missing_output.out_path = dir / "no such directory" / "out.txt";
    EXPECT_THROW(run_program(child({"exit", "0"}), missing_output), TestRunError);
}

// A started program can be watched while it runs, and one the test lets go of is killed.
TEST(ProcessRunner, StartedProgramsRunUntilWaitedForOrDropped) {
    {
        Process p(child({"sleep", "60000"}));
        EXPECT_TRUE(p.running());
        EXPECT_FALSE(p.wait_for(50ms).has_value());
        const Outcome killed = p.kill();
        EXPECT_EQ(killed.exit_code, -1);
        EXPECT_FALSE(killed.timed_out);
    }
    Process p(child({"sleep", "10"}));
    const std::optional<Outcome> done = p.wait_for(20s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_EQ(done->out, "woke\n");
    EXPECT_FALSE(p.running());
}

#ifndef _WIN32
TEST(ProcessRunner, SignalsAndTheFileSizeLimit) {
    const ScratchDir dir;
    {
        Process p(child({"sleep", "60000"}));
        p.signal(SIGTERM);
        const Outcome r = p.wait();
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_EQ(r.status(), 128 + SIGTERM);
    }
    {
        RunOptions o;
        o.file_size_limit = 1 << 20;
        const Outcome r = run_program(child({"write", (dir / "big").string(), std::to_string(4 << 20)}), o);
        EXPECT_EQ(r.signal, SIGXFSZ);
        EXPECT_LE(fs::file_size(dir / "big"), std::uintmax_t{1} << 20);
    }
}
#endif

#ifndef _WIN32
// A scratch directory for a second user: under TMPDIR when others may pass through it, else
// under the fallback (a private TMPDIR, as mktemp -d makes one, would keep that user out);
// open to others either way, and removed with the rest.
TEST(ScratchDirs, ForOthersGoWhereOthersCanReach) {
    // Itself reachable by others, wherever this test's own TMPDIR is, unless the build tree
    // is not either (a clone in a private folder): then there is no such place to test.
    const ScratchDir outer(ScratchDir::ForOthers{STARWRITER_BINARY_DIR "/tests"});
    for (fs::path d = fs::canonical(outer.path()); d != d.root_path(); d = d.parent_path())
        if ((fs::status(d).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << "other users cannot reach " << d << ", the build tree's folder or one above it";
    const fs::path fallback = outer / "fallback";
    struct Case {
        const char* what;
        fs::perms tmp_mode;
        bool under_tmp;
    };
    const Case cases[] = {
        {"a shared TMPDIR", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read, true},
        {"a private TMPDIR", fs::perms::owner_all, false},
    };
    const char* const saved = std::getenv("TMPDIR");
    const std::string saved_tmpdir = saved == nullptr ? "" : saved;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = outer / ("tmp" + std::to_string(++n));
        fs::create_directory(tmp);
        fs::permissions(outer.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
        fs::permissions(tmp, c.tmp_mode);
        ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
        const fs::path dir = make_scratch_dir_for_others(fallback);
        if (saved == nullptr) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        }
        EXPECT_EQ(fs::canonical(dir.parent_path()), fs::canonical(c.under_tmp ? tmp : fallback)) << dir;
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
    }
}
#endif
