// SPDX-License-Identifier: GPL-2.0-or-later
// The command line as a whole: options that would do nothing and repeated ones are refused,
// every output is checked before anything is created (and nothing is), existing files are
// kept unless --force, and whatever the user typed comes back on one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program.h"
#include "spawn.h"

namespace fs = std::filesystem;
using testing_support::file_bytes;
using testing_support::plus;
using testing_support::starwriter_argv;
using testing_support::temp_dir;

namespace {

// What a directory holds: file names and contents (directories as "<dir>").
std::map<std::string, std::string> contents(const fs::path& dir) {
    // Keyed by relative path and sorted, so two snapshots compare with == whatever order the
    // directory is read in. A file added, removed or rewritten makes them differ.
    std::map<std::string, std::string> m;
    // The walk goes into subdirectories too, so something created inside adir would also show up.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        m[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : file_bytes(e.path());
    return m;
}

// The child starts in `dir`, so the cases can use bare names such as "t.txt", and whatever a run
// writes lands where contents() will find it.
spawn::Outcome run_in(const fs::path& dir, const std::vector<std::string>& args) {
    spawn::Options o;
    o.cwd = dir;
    return spawn::run(starwriter_argv(args), o);
}

// A complete run on its own: two answers, then esc at pass 5. A case that appends to it is
// therefore refused for what it appends.
const std::vector<std::string> short_run = {"--headless", "--keys", "n n @5 esc"};

}  // namespace

// Each case gets its own directory with the same set of obstacles. The run must end with exit code
// 2 and one line of error holding the expected text, and the directory must match the snapshot
// taken before it.
TEST(CommandLine, RefusedBeforeAnythingIsCreated) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // `says` is matched as a substring, so a case gives just the part that tells its refusal from
    // the others.
    const std::vector<Case> cases = {
        // Options that would do nothing, and repeated ones.
        {{"--record-size", "320x240"}, "--record-size has no effect without --record"},
        {plus(short_run, {"--force"}), "--force has no effect"},
        {plus(short_run, {"--force", "--dump-frames", "d"}), "--force has no effect"},
        {plus(short_run, {"--scale", "2"}), "--scale is a window option"},
        {plus(short_run, {"--fullscreen"}), "--fullscreen is a window option"},
        {plus(short_run, {"--pace", "display"}), "--pace is a window option"},
        {plus(short_run, {"--stats"}), "--stats is a window option"},
        {{"--export-module", "m.mod", "--keys", "n n @5 esc"}, "--keys has no effect with --export-module"},
        {{"--export-module", "m.mod", "--headless"}, "--headless has no effect with --export-module"},
        {{"--keys", "n n @5 esc", "--record", "v.y4m"}, "add --headless"},
        {plus(short_run, {"--keys", "y y @5 esc"}), "--keys is given twice"},
        {plus(short_run, {"--headless"}), "--headless is given twice"},
        {plus(short_run, {"--trace", "a.txt", "--trace", "b.txt"}), "--trace is given twice"},
        {{"--trace", "--headless", "--keys", "n n @5 esc"}, "--trace needs a value, not the option '--headless'"},
        // Outputs that cannot be written, or would overwrite.
        {plus(short_run, {"--trace", "t.txt", "--wav", "nodir/a.wav"}),
         "cannot create nodir/a.wav: No such file or directory"},
        {plus(short_run, {"--trace", "t.txt", "--wav", "afile/a.wav"}), "afile is not a directory"},
        {plus(short_run, {"--trace", "t.txt", "--record", "adir.mp4"}), "adir.mp4 is a directory"},
        {plus(short_run, {"--wav", "adir"}), "adir is a directory"},
        {plus(short_run, {"--trace", "t.txt", "--record", "v.avi"}), "not 'v.avi'"},
        {plus(short_run, {"--trace", "t.txt", "--record", "v.y4m", "--record-size", "100x100"}), "'100x100'"},
        {plus(short_run, {"--trace", "afile"}), "afile exists (add --force to overwrite)"},
        {plus(short_run, {"--wav", "afile"}), "afile exists (add --force to overwrite)"},
        {plus(short_run, {"--trace", "t.txt", "--record", "old.y4m"}), "old.y4m exists"},
        {plus(short_run, {"--trace", "t.txt", "--record", "x.y4m"}), "x.wav exists"},
        {plus(short_run, {"--trace", "t.txt", "--wav", "link.wav"}), "link.wav exists"},
        {plus(short_run, {"--trace", "o.txt", "--wav", "o.txt"}), "--trace and --wav both name o.txt"},
        {plus(short_run, {"--record", "v.y4m", "--wav", "v.wav"}), "both name v.wav"},
        {plus(short_run, {"--dump-frames", "d", "--trace", "d"}), "both name d"},
        {plus(short_run, {"--dump-frames", "afile"}), "afile exists and is not a directory"},
        {plus(short_run, {"--trace", "fnt3.tmp"}), "the program's own temporary file"},
        {plus(short_run, {"--wav", ""}), "--wav needs a file name"},
    };
    for (const Case& c : cases) {
        const fs::path dir = temp_dir();
        // Serves three kinds of case: an output that exists already, a parent that is no directory
        // (afile/a.wav), and a frame directory that is really a file.
        std::ofstream(dir / "afile") << "mine";
        std::ofstream(dir / "old.y4m") << "old video";
        // No case names x.wav. It stands in the way of `--record x.y4m`, whose sound goes to a
        // .wav of the same stem.
        std::ofstream(dir / "x.wav") << "the sound of another video";
        fs::create_directory(dir / "adir");
        // The name has a video ending, so the refusal must come from its being a directory and not
        // from an unknown file type as with v.avi.
        fs::create_directory(dir / "adir.mp4");
        // A relative target is resolved from the link's own directory, so this leads to afile. The
        // refusal has to name the link the user typed.
        fs::create_symlink("afile", dir / "link.wav");
        // Taken after the obstacles are in place and before the run, so any difference is the
        // run's doing.
        const auto before = contents(dir);
        const auto r = run_in(dir, c.args);
        const std::string what = c.args.back();
        ASSERT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted '" << c.says << "', got: " << r.err;
        // This is why many cases put a good `--trace t.txt` before the bad output: if outputs were
        // opened one by one as they were checked, t.txt would be left behind.
        EXPECT_EQ(contents(dir), before) << what << ": a refused run created or changed a file";
        fs::remove_all(dir);
    }
}

TEST(CommandLine, ForceReplacesAndStreamsAreNoFilesToKeep) {
    const fs::path dir = temp_dir();
    // v.wav is filled as well although no option names it, because recording v.y4m writes it too.
    for (const char* name : {"t.txt", "a.wav", "v.y4m", "v.wav"}) std::ofstream(dir / name) << "old";
    auto r = run_in(dir, plus(short_run, {"--trace", "t.txt", "--wav", "a.wav", "--record", "v.y4m", "--record-size",
                                          "320x240", "--force"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"t.txt", "a.wav", "v.y4m", "v.wav"})
        EXPECT_NE(file_bytes(dir / name), "old") << name << " was kept";
    const std::string trace = file_bytes(dir / "t.txt");
    // One trace line per retrace, 190 in all: 2 for the dialogue keys, 5 for the passes up to esc,
    // then the fade-out and the end pause.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2 + 5 + 63 + 120);

    std::ofstream(dir / "-") << "a file called -";  // not what `--wav -` means
    // From here on there is no --force, although the devices and the file "-" exist, so exit code
    // 0 shows that the check for existing files passes them over.
    r = run_in(dir, plus(short_run, {"--trace", "/dev/stdout"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Both options name the same path, which is refused for ordinary files such as o.txt but
    // accepted for a device.
    r = run_in(dir, plus(short_run, {"--trace", "/dev/null", "--wav", "/dev/null"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run_in(dir, plus(short_run, {"--wav", "-"}));
    EXPECT_EQ(r.exit_code, 0) << "- is standard output, not an existing file: " << r.err;
    fs::remove_all(dir);
}

TEST(CommandLine, WhatTheUserTypedComesBackOnOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    };
    // The literal with \x9b is split in two because a hex escape takes every hex digit that
    // follows, and would swallow the "31".
    const std::vector<Case> cases = {
        {{"--bogus\n\x1b[2Jgone"}, "'--bogus\\n\\x1b[2Jgone'"},
        {{"--headless", "--keys", "n n @5 \x07 esc"}, "'\\x07'"},
        {{"--scale", "2\r3"}, "'2\\r3'"},
        {{"--bogus\xc2\x9b"
          "31m"},
         "\\xc2\\x9b31m"},  // the one-byte form of a terminal's CSI
        {{"--bogus\xff"}, "\\xff"},
        {{"--bogus-\xc3\xa9t\xc3\xa9"}, "'--bogus-\xc3\xa9t\xc3\xa9'"},  // UTF-8 stays as it is
    };
    for (const Case& c : cases) {
        const fs::path dir = temp_dir();
        const auto r = run_in(dir, c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // With the count of one above, this puts the only newline at the very end, so none of the
        // typed text broke the line.
        EXPECT_EQ(r.err.back(), '\n');
        // The closing newline is cut off first, since it is itself a control byte and would fail
        // the check.
        for (char ch : r.err.substr(0, r.err.size() - 1)) {
            // Where plain char is signed, the bytes of é would be negative and fail the comparison
            // with 0x20.
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "raw control byte " << int{u} << " in: " << r.err;
        }
        // The loop above lets every byte from 0x80 up through, as UTF-8 needs, so this pair has to
        // be looked for separately.
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << "wanted " << c.shown << ", got: " << r.err;
        fs::remove_all(dir);
    }
}
