// SPDX-License-Identifier: GPL-2.0-or-later
// The limits the tests run their programs under: a program that does not end is killed
// with everything it started, and the test learns it in one line; a program that ends gives
// its exit code and all its output.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "program.h"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(GuardedRun, ExitCodeAndOutputOfAProgramThatEnds) {
    struct Case {
        const char* command;
        int exit_code;
        const char* out;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"read line; echo \"[$line]\"", 0, "[]\n"},  // stdin is empty, not the terminal
        {"kill -KILL $$", -1, ""},
    };
    for (const Case& c : cases) {
        const Result r = run_command(c.command, 5s);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
    }
}

// The shell, a program in the background and one in the foreground all go at the limit,
// and the failure names the command and the limit.
TEST(GuardedRun, AProgramPastItsLimitIsKilledWithWhatItStarted) {
    const ScratchDir dir;
    const std::string pid_file = (dir / "pid").string();
    const std::string command = "sleep 60 & echo $! > '" + pid_file + "'; sleep 60";
    const auto start = std::chrono::steady_clock::now();
    try {
        run_command(command, 300ms);
        ADD_FAILURE() << "no error past the limit";
    } catch (const TestRunError& e) {
        EXPECT_EQ(std::string(e.what()), "`" + command + "` ran past its time limit of 300 ms and was killed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the run was not stopped at its limit";
    pid_t background = 0;
    std::ifstream(pid_file) >> background;
    ASSERT_GT(background, 0);
    // Killed; gone once the system has reaped it.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(background, 0) != 0 ||
               file_bytes("/proc/" + std::to_string(background) + "/stat").find(" Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the background program " << background << " outlived the limit";
}
