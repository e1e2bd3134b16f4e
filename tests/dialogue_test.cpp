// The start-up dialogue driven by key scripts through the headless host: the answers, the
// order of the questions as a viewer sees them, and what music off leaves out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fresh_pc.h"
#include "host/errors.h"
#include "host/headless.h"
#include "program.h"

namespace fs = std::filesystem;
using testing_support::screen_text;

namespace {

// Runs the test inside a fresh directory.
struct TempDir {
    fs::path path = testing_support::temp_dir();
    fs::path previous = fs::current_path();
    TempDir() { fs::current_path(path); }
    ~TempDir() {
        fs::current_path(previous);
        fs::remove_all(path);
    }
};

// Runs the whole program headless in the current directory.
void run_intro(const host::Options& options, const std::string& keys) {
    testing_support::fresh_pc(machine::mode_text);
    machine::pc.video_mode = machine::mode_text;
    host::HeadlessHost h(options, host::parse_key_script(keys));
    machine::pc.host = &h;
    shell::intro_main();
    machine::pc.host = nullptr;
    h.finish();
}

}  // namespace

TEST(Dialogue, AnyKeyButNIsYes) {
    struct Case {
        const char* keys;
        std::uint8_t fast_cpu, music_on;
    };
    const Case cases[] = {
        {"n n @1 esc", 0, 0}, {"N N @1 esc", 0, 0}, {"y n @1 esc", 1, 0},
        {"esc n @1 esc", 1, 0}, {"enter n @1 esc", 1, 0}, {"f1 N @1 esc", 1, 0},
        {"space n @1 esc", 1, 0}, {"m n @1 esc", 1, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        run_intro({}, c.keys);
        EXPECT_EQ(shell::answers.fast_cpu, c.fast_cpu) << c.keys;
        EXPECT_EQ(shell::answers.music_on, c.music_on) << c.keys;
        EXPECT_EQ(machine::pc.exit_code, 0);
    }
}

TEST(Dialogue, QuestionsComeInOrderAndMusicOffCreatesNothing) {
    TempDir dir;
    host::Options options;
    options.dump_frames = (dir.path / "frames").string();
    run_intro(options, "n n @3 esc");
    const std::string first = screen_text(dir.path / "frames" / "000001.txt");
    const std::string second = screen_text(dir.path / "frames" / "000002.txt");
    EXPECT_NE(first.find("Is your CPU speed 20 Mhz or faster?(y/n)"), std::string::npos);
    EXPECT_EQ(first.find("music"), std::string::npos);
    EXPECT_LT(second.find("Is your CPU speed"), second.find("Do you want the music on?(y/n)"));
    EXPECT_NE(second.find("(It is going to eat up some CPU time...)"), std::string::npos);
    EXPECT_EQ(second.find("Select"), std::string::npos);  // no menu with music off
    // Frame 1 is the CPU question, frame 2 the music question, then the show.
    EXPECT_TRUE(fs::exists(dir.path / "frames" / "000003.png"));
    EXPECT_FALSE(fs::exists(dir.path / "frames" / "000003.txt"));
    EXPECT_FALSE(fs::exists(dir.path / "fnt3.tmp"));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) files += e.path().filename() != "frames";
    EXPECT_EQ(files, 0u);
}

TEST(Dialogue, KeysRunningOutIsAnErrorNotAHang) {
    TempDir dir;
    EXPECT_THROW(run_intro({}, "y @5 esc"), host::HostError);
}
