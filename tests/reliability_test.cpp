// SPDX-License-Identifier: GPL-2.0-or-later
// The ways a run can go wrong, each of which must end it within seconds with its exit code,
// at most one line on stderr and nothing left behind that should not be: key bursts, outputs
// that block, every terminating signal, a full standard output, running out of memory, and
// a run that would not end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/headless/headless.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/signals.h"
#include "machine/pc.h"
#include "program.h"
#include "shell/intro.h"
#include "spawn.h"

namespace fs = std::filesystem;
using testing_support::plus;
using testing_support::starwriter_argv;
using testing_support::temp_dir;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string joined(const std::set<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += n + " ";
    return s;
}

std::size_t line_count(const fs::path& file) {
    std::ifstream f(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
}

// A run with music that would go on for days unless something ends it.
const std::vector<std::string> long_run = {"--headless", "--keys", "y y 1 9 @100000000 esc"};

}  // namespace

TEST(Reliability, SixteenKeysInOnePassStillEndTheRunOnEsc) {
    // Sixteen bytes and the Esc due in pass 5: they arrive one a pass, so the Esc is read
    // in pass 21 and nothing overflows the keyboard's 16-byte buffer.
    const fs::path dir = temp_dir();
    std::string keys = "n n @5";
    for (int i = 0; i < 16; ++i) keys += " a";
    keys += " esc";
    spawn::Options o;
    o.cwd = dir;
    const auto r = spawn::run(starwriter_argv({"--headless", "--keys", keys, "--trace", "t.txt"}), o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(dir / "t.txt"), 2u + 21 + 63 + 120);
    fs::remove_all(dir);
}

TEST(Reliability, BlockedOutputsGiveWayToCtrlC) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* fifo;     // made before the run
        bool stalled_reader;  // the FIFO is open for reading but never read
        bool stalled_stdout;  // standard output is a pipe nobody reads
        std::vector<spawn::Signal> signals;
        bool stalled_encoder = false;  // an ffmpeg that never reads its input
    };
    const std::vector<Case> cases = {
        {"--trace into a FIFO without a reader", plus(long_run, {"--trace", "f"}), "f", false, false, {{0.5, SIGINT}}},
        {"--trace into a FIFO nobody reads",
         plus(long_run, {"--trace", "f"}),
         "f",
         true,
         false,
         {{1.0, SIGINT}, {2.5, SIGINT}}},
        {"--wav into a FIFO without a reader",
         plus(long_run, {"--wav", "f"}),
         "f",
         false,
         false,
         {{0.5, SIGINT}, {2.0, SIGINT}}},
        {"--record into a FIFO without a reader",
         plus(long_run, {"--record", "f.y4m", "--record-size", "320x240"}),
         "f.y4m",
         false,
         false,
         {{0.5, SIGINT}, {2.0, SIGINT}}},
        {"--trace to a standard output nobody reads",
         plus(long_run, {"--trace", "/dev/stdout"}),
         nullptr,
         false,
         true,
         {{1.0, SIGINT}, {2.5, SIGINT}}},
        {"--record through an encoder that stopped reading",
         plus(long_run, {"--record", "v.mp4", "--record-size", "320x240"}),
         nullptr,
         false,
         false,
         {{1.0, SIGINT}, {2.5, SIGINT}},
         true},
    };
    const fs::path fake_bin = temp_dir();
    {
        std::ofstream script(fake_bin / "ffmpeg");
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    fs::permissions(fake_bin / "ffmpeg", fs::perms::owner_all);
    for (const Case& c : cases) {
        const fs::path dir = temp_dir();
        int reader = -1;
        if (c.fifo != nullptr) {
            ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
            if (c.stalled_reader) reader = ::open((dir / c.fifo).c_str(), O_RDONLY | O_NONBLOCK);
        }
        int out_pipe[2] = {-1, -1};
        spawn::Options o;
        o.cwd = dir;
        o.signals = c.signals;
        o.timeout_seconds = 10;
        if (c.stalled_stdout) {
            ASSERT_EQ(::pipe(out_pipe), 0);
            o.stdout_fd = out_pipe[1];
        }
        if (c.stalled_encoder) o.env = {"PATH=" + fake_bin.string() + ":" + std::getenv("PATH")};
        const auto r = spawn::run(starwriter_argv(c.args), o);
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_code, 130) << c.what << ": " << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
        // Nothing but the FIFO the user made.
        for (const std::string& name : names_in(dir))
            EXPECT_TRUE(c.fifo != nullptr && name == c.fifo) << c.what << " left " << name;
        for (int fd : {reader, out_pipe[0], out_pipe[1]})
            if (fd >= 0) ::close(fd);
        fs::remove_all(dir);
    }
    fs::remove_all(fake_bin);
}

TEST(Reliability, EveryTerminatingSignalCleansUpWithItsExitCode) {
    // A recording under way and the intro's temporary file on disk: none of it may stay.
    for (const int sig : host::terminating_signals) {
        const fs::path dir = temp_dir();
        spawn::Options o;
        o.cwd = dir;
        o.signals = {{0.5, sig}};
        o.timeout_seconds = 10;
        const auto r =
            spawn::run(starwriter_argv(plus(long_run, {"--record", "v.y4m", "--record-size", "320x240"})), o);
        EXPECT_FALSE(r.timed_out) << strsignal(sig);
        EXPECT_FALSE(r.killed) << strsignal(sig) << " killed it before it could clean up";
        EXPECT_EQ(r.exit_code, 128 + sig) << strsignal(sig) << ": " << r.err;
        EXPECT_EQ(r.err, "") << strsignal(sig);
        EXPECT_TRUE(names_in(dir).empty()) << strsignal(sig) << " left: " << joined(names_in(dir));
        fs::remove_all(dir);
    }
}

TEST(Reliability, ReaderGoneOnStandardOutputEndsTheRun) {
    // `--trace /dev/stdout | head`: once head has gone, the next write raises SIGPIPE.
    const fs::path dir = temp_dir();
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ::close(out_pipe[0]);
    spawn::Options o;
    o.cwd = dir;
    o.stdout_fd = out_pipe[1];
    o.timeout_seconds = 10;
    const auto r = spawn::run(starwriter_argv(plus(long_run, {"--trace", "/dev/stdout"})), o);
    ::close(out_pipe[1]);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + SIGPIPE) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(names_in(dir).empty()) << "left: " << joined(names_in(dir));
    fs::remove_all(dir);
}

TEST(Reliability, FullStandardOutputAndNoMemoryAreOneLineErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* stdout_path;
        long address_space_bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, "/dev/full", 0, "standard output"},
        {{"--version"}, "/dev/full", 0, "standard output"},
        // Each picture at the largest size is 133 MB: the memory runs out before the first one.
        {{"--headless", "--keys", "n n @5 esc", "--record", "v.y4m", "--record-size", "7680x5760"},
         nullptr,
         100L << 20,
         "out of memory"},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves far more address space than any such limit leaves.
        if (c.address_space_bytes > 0) {
            std::printf("skipped under AddressSanitizer: %s with a memory limit\n", c.args[0].c_str());
            continue;
        }
#endif
        const fs::path dir = temp_dir();
        spawn::Options o;
        o.cwd = dir;
        if (c.stdout_path != nullptr) o.stdout_path = c.stdout_path;
        o.address_space_bytes = c.address_space_bytes;
        const auto r = spawn::run(starwriter_argv(c.args), o);
        EXPECT_FALSE(r.timed_out) << c.args[0];
        EXPECT_EQ(r.exit_code, 2) << c.args[0] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("starwriter: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(names_in(dir).empty()) << "left: " << joined(names_in(dir));
        fs::remove_all(dir);
    }
}

TEST(Reliability, HeadlessRunStopsASecondPastItsPlannedFrames) {
    // The host on its own, driven past the end its script plans, as a stuck show would be.
    const fs::path dir = temp_dir();
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    const host::Options options = host::parse_options({"--headless", "--keys", "n n @5 esc"});
    const host::KeyScript script = host::parse_key_script(*options.keys);
    ASSERT_EQ(script.planned_frames(), 2u + 5 + 63 + 120);
    {
        host::HeadlessHost h(options, script);
        machine::pc.host = &h;
        for (std::uint64_t f = 0; f < script.planned_frames() + host::watchdog_slack_frames; ++f) h.retrace();
        try {
            h.retrace();
            ADD_FAILURE() << "the run went on past its plan";
        } catch (const host::HostError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find('\n'), std::string::npos);
            EXPECT_NE(what.find(std::to_string(script.planned_frames())), std::string::npos) << what;
        }
        machine::pc.host = nullptr;
        h.abort();
    }
    fs::current_path(cwd);
    fs::remove_all(dir);
}
