// SPDX-License-Identifier: GPL-2.0-or-later
// Scratch directories for tests, and what keeps a test program from leaving anything behind:
// a ScratchDir goes with its scope, even when an assertion returns early; every scratch
// directory and every running program a test started is removed or killed when the test
// program ends, or when the test watchdog stops it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// The scratch directories and running programs of this test program, so that nothing
// outlives it.
class Leftovers {
public:
    void add_dir(const fs::path& dir);
    void forget_dir(const fs::path& dir);
    // A process group (POSIX) or a job object (Windows) of a started program.
    void add_group(std::intptr_t group);
    void forget_group(std::intptr_t group);
    // Kills the programs and removes the directories; what watchdog and exit call.
    void clean_up();
};

Leftovers& leftovers();

// Makes every directory under `dir` writable again (a test may have made one read-only and
// failed before undoing it), then removes it.
void remove_tree(const fs::path& dir);

// A fresh directory under the temporary directory ($TMPDIR or /tmp), removed with whatever
// is in it when the test program ends. Throws TestRunError with the reason if it cannot be
// made (a full disk, for one).
fs::path make_scratch_dir(const std::string& prefix = "starwriter-test");

// A fresh directory, mode 0755, that another user (a test's second user) can reach: under
// the temporary directory when others may pass through every directory above it, else under
// `fallback_base`, which they must reach anyway (the build tree, where the program is). A
// private TMPDIR (mode 0700, as mktemp -d makes one) is the common reason. Removed as
// make_scratch_dir's are.
fs::path make_scratch_dir_for_others(const fs::path& fallback_base, const std::string& prefix = "starwriter-test");

// A scratch directory that goes when the guard does, even when an assertion returns early.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "starwriter-test") : path_(make_scratch_dir(prefix)) {}
    // One that another user can reach (make_scratch_dir_for_others).
    struct ForOthers {
        fs::path fallback_base;
    };
    explicit ScratchDir(const ForOthers& o) : path_(make_scratch_dir_for_others(o.fallback_base)) {}
    ~ScratchDir() {
        remove_tree(path_);
        leftovers().forget_dir(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a fixture file here and returns its path.
    fs::path write(const std::string& name, const std::string& bytes) const;
    // The same, each line followed by LF.
    fs::path write_lines(const std::string& name, const std::vector<std::string>& lines) const;

private:
    fs::path path_;
};

// The whole of a file, as bytes (empty when it cannot be read).
std::string file_bytes(const fs::path& file);
// Writes `bytes` to `file`, replacing what was there.
void write_file(const fs::path& file, const std::string& bytes);

}  // namespace testing_support
