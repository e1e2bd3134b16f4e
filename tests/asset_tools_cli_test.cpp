// SPDX-License-Identifier: GPL-2.0-or-later
// The command line the build gives each asset compiler, TOOL INPUT... -o OUT.cpp: any other
// is the usage line and exit code 2 with nothing read or written, an input that is not
// there a fault naming it (exit code 1), and the real assets compile to what the build made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

struct Tool {
    const char* name;
    std::string path;
    std::vector<std::string> inputs;  // the build's assets
    // Matched against the start of the tool's output, so the wording and the newline must be
    // exactly the tool's own.
    std::string usage;
    std::string generated;  // what the build wrote, in build/generated
};

// The directory macros must expand to string literals, since they are joined to the next literal
// at compile time.
std::string asset(const char* name) { return std::string(STARWRITER_SOURCE_DIR "/assets/") + name; }
std::string tool(const char* dir, const char* name) {
    return std::string(STARWRITER_BINARY_DIR "/tools/") + dir + "/" + name;
}

TEST(AssetTools, TakeTheirInputsThenDashOAndTheOutput) {
    const Tool tools[] = {
        {"end_screen",
         tool("end_screen", "end_screen"),
         {asset("end_screen.txt")},
         "usage: end_screen SCREEN.txt -o OUT.cpp\n",
         "end_screen.cpp"},
        {"scroller_assets",
         tool("scroller_assets", "scroller_assets"),
         {asset("small_font.txt"), asset("scroller_text.txt")},
         "usage: scroller_assets FONT.txt TEXT.txt -o OUT.cpp\n",
         "scroller_assets.cpp"},
        {"writer_assets",
         tool("writer_assets", "writer_assets"),
         {asset("big_font.txt"), asset("writer_script.txt")},
         "usage: writer_assets BIG_FONT_TXT WRITER_SCRIPT_TXT -o OUTPUT_CPP\n",
         "writer_assets.cpp"},
    };
    const tool_runner::ScratchDir dir;
    const std::string out = (dir / "out.cpp").string();
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> missing = t.inputs;
        // Only the last input is replaced, so the count stays right and the run gets past the
        // usage check to the file that is absent.
        missing.back() = (dir / "none.txt").string();
        std::vector<std::string> one_more = t.inputs;
        // The extra input is a copy of the first, a real file, so only the count can be refused.
        one_more.push_back(t.inputs.front());
        // For end_screen, which has a single input, this is empty and the command line is just -o
        // OUT.
        std::vector<std::string> one_less(t.inputs.begin(), t.inputs.end() - 1);
        struct Case {
            const char* what;
            std::vector<std::string> args;
            int exit_code;
            // Empty means the tool must print nothing at all, not that anything is accepted.
            std::string says;  // the start of stderr
            bool writes;
        };
        // Takes the inputs by value, so the tool's own list stays unchanged for the cases after
        // it.
        auto with_output = [&](std::vector<std::string> in, const std::string& dash_o) {
            in.push_back(dash_o);
            in.push_back(out);
            return in;
        };
        const Case cases[] = {
            {"nothing", {}, 2, t.usage, false},
            {"no output", t.inputs, 2, t.usage, false},
            {"an input too many", with_output(one_more, "-o"), 2, t.usage, false},
            {"an input too few", with_output(one_less, "-o"), 2, t.usage, false},
            {"another option in place of -o", with_output(t.inputs, "--out"), 2, t.usage, false},
            {"-o first",
             [&] {
                 // The right words in the wrong order: the count alone would pass, so this shows
                 // that the position of -o matters.
                 std::vector<std::string> a{"-o", out};
                 a.insert(a.end(), t.inputs.begin(), t.inputs.end());
                 return a;
             }(),
             2, t.usage, false},
            {"an input that is not there", with_output(missing, "-o"), 1, missing.back() + ": ", false},
            {"the build's command line", with_output(t.inputs, "-o"), 0, "", true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // All tools share one output path, and the last case of each leaves a file there.
            // Without this removal the next tool's first case would find it and fail the check
            // that nothing was written.
            fs::remove(out);
            const auto [code, output] = tool_runner::run_tool(t.path, c.args);
            EXPECT_EQ(code, c.exit_code) << output;
            // A prefix comparison with an empty string would pass for any output, so silence needs
            // its own exact check.
            if (c.says.empty()) EXPECT_EQ(output, "");
            else EXPECT_EQ(output.substr(0, c.says.size()), c.says) << output;
            EXPECT_EQ(fs::exists(out), c.writes);
            if (c.writes) {
                // Compares the whole contents with the file in build/generated, so the build must
                // have made that one before the test runs.
                EXPECT_EQ(tool_runner::read_file(out),
                          tool_runner::read_file(fs::path(STARWRITER_BINARY_DIR) / "generated" / t.generated))
                    << "the same table as the build's";
            }
        }
    }
}

}  // namespace
