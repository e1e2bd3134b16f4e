// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up dialogue driven by key scripts through the headless host: the answers, the
// order of the questions as a viewer sees them, and what music off leaves out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fresh_pc.h"
#include "host/capture/png_writer.h"
#include "host/errors.h"
#include "host/headless/headless.h"
#include "png_reader.h"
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
        {"n n @1 esc", 0, 0},     {"N N @1 esc", 0, 0},  {"y n @1 esc", 1, 0},     {"esc n @1 esc", 1, 0},
        {"enter n @1 esc", 1, 0}, {"f1 N @1 esc", 1, 0}, {"space n @1 esc", 1, 0}, {"m n @1 esc", 1, 0},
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

// What a viewer sees of the questions and menus in the real program: every cell of each
// dialogue screen is light grey on black, and the picture of each row that holds text has
// lit pixels. A screen that starts with zero attributes prints black on black.
TEST(Dialogue, QuestionsAndMenusAreLightGreyOnBlackAndVisible) {
    TempDir dir;
    const auto r = testing_support::run_starwriter(
        std::vector<std::string>{"--headless", "--keys", "y y 3 2 9 @5 esc", "--dump-frames", "D"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    int dialogue_frames = 0;
    for (int frame = 1;; ++frame) {
        const fs::path txt = testing_support::dump_path(dir.path / "D", frame, "txt");
        if (!fs::exists(txt)) break;
        ++dialogue_frames;
        const std::string cells = testing_support::file_bytes(txt);
        ASSERT_EQ(cells.size(), 4000u) << txt;
        const auto img =
            testing_support::read_indexed_png(testing_support::dump_path(dir.path / "D", frame, "png").string());
        ASSERT_EQ(img.width, 720);
        ASSERT_EQ(img.height, 400);
        for (int row = 0; row < machine::text_rows; ++row) {
            bool printed = false;
            for (int col = 0; col < machine::text_columns; ++col) {
                const std::size_t cell = static_cast<std::size_t>(row * 80 + col) * 2;
                EXPECT_EQ(static_cast<std::uint8_t>(cells[cell + 1]), 0x07)
                    << "frame " << frame << " row " << row << " col " << col;
                printed |= cells[cell] != ' ' && cells[cell] != 0;
            }
            if (!printed) continue;
            int lit = 0;
            for (int y = row * 16; y < row * 16 + 16; ++y)
                for (int x = 0; x < img.width; ++x) {
                    const host::Rgb& c = img.palette[img.pixels[static_cast<std::size_t>(y * img.width + x)]];
                    lit += c[0] + c[1] + c[2] > 3 * 0x80;
                }
            EXPECT_GT(lit, 0) << "frame " << frame << ": row " << row << " holds text but shows none";
        }
    }
    // The two questions and the three menus, one frame each.
    EXPECT_EQ(dialogue_frames, 5);
}
