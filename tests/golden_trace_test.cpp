// SPDX-License-Identifier: GPL-2.0-or-later
// Whole runs against their recorded traces: one line per retrace with the checksums of the
// screen and the DAC, the flash colours, the third channel's level and the master volume.
// The effects are tested one at a time elsewhere; only a whole run shows them in the order
// the frame loop calls them, so a change of that order, or of anything a viewer sees or a
// listener hears, changes some line here.
//
// The expected traces are in tests/expected/. When the show changes on purpose (a new tune
// changes the flash and the levels), regenerate them and review the diff:
//   STARWRITER_REGENERATE=1 ctest --test-dir build -R GoldenTrace
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"

using namespace testing_support;

namespace {

bool regenerating() {
    const char* v = std::getenv("STARWRITER_REGENERATE");
    return v != nullptr && std::string(v) == "1";
}

// The first `limit` differences, with line numbers, and how many there are.
std::string differences(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
    std::string s;
    int count = 0;
    const std::size_t n = std::max(expected.size(), got.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string e = i < expected.size() ? expected[i] : "(no line)";
        const std::string g = i < got.size() ? got[i] : "(no line)";
        if (e == g) continue;
        if (++count <= 5) s += "line " + std::to_string(i + 1) + ":\n  expected " + e + "\n  got      " + g + "\n";
    }
    return std::to_string(count) + " lines differ\n" + s;
}

}  // namespace

TEST(GoldenTrace, WholeRunsRetraceForRetrace) {
    struct Case {
        const char* name;  // tests/expected/NAME.trace
        const char* keys;
    };
    const Case cases[] = {
        {"stars_and_writer_300", "n n @300 esc"},
        // Scroller and music: the Sound Blaster on IRQ 7 at 19,886 Hz.
        {"whole_show_300", "y y 3 2 9 @300 esc"},
        // Long enough for the writer's first page change: fade, wipe, next page.
        {"first_page_change_1000", "n n @1000 esc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const ScratchDir dir;
        const Result r = run_starwriter({"--headless", "--keys", c.keys, "--trace", "trace.txt"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const fs::path expected_file =
            fs::path(STARWRITER_SOURCE_DIR) / "tests" / "expected" / (std::string(c.name) + ".trace");
        if (regenerating()) {
            fs::copy_file(dir / "trace.txt", expected_file, fs::copy_options::overwrite_existing);
            std::printf("regenerated %s\n", expected_file.c_str());
            continue;
        }
        ASSERT_TRUE(fs::exists(expected_file)) << expected_file << " is missing: run with STARWRITER_REGENERATE=1";
        const std::vector<std::string> expected = lines(expected_file);
        const std::vector<std::string> got = lines(dir / "trace.txt");
        EXPECT_TRUE(expected == got)
            << c.name << ": " << differences(expected, got)
            << "(if the change is meant, regenerate with STARWRITER_REGENERATE=1 and review the diff)";
    }
}
