// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's music control: the flash rule, the menus, and the temporary file as the
// program really handles it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "effects/text_writer.h"
#include "fresh_pc.h"
#include "program.h"
#include "sound/music.h"
#include "sound/player.h"

using namespace testing_support;
using testing_support::dac_colour;
using testing_support::fresh_pc;

namespace {

using Rgb = std::array<std::uint8_t, 3>;

Result run(const std::string& args, const fs::path& cwd) { return run_starwriter(args, cwd); }

}  // namespace

// Steps within a case share one machine state, so the register and last_vu that one step leaves
// are the starting point of the next. fresh_pc() runs once per case, not per step.
TEST(MusicFlash, FollowsTheThirdChannel) {
    struct Step {
        std::uint16_t vu;
        std::uint8_t fade_level;
        std::uint8_t register_after;
        // The level that the next step's rise is measured against. With a non-zero fade level it
        // keeps its old value: after 30, the levels 20, 35 and 36 leave it at 30, so 35 and 36
        // both count as rises and move the register from 52 to 53 to 54, while 20 does not.
        std::uint16_t last_vu_after;
        Rgb lit;  // colour of the register after the step
    };
    struct Case {
        const char* what;
        std::uint8_t start_register;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"first frame: no rise, colour 51 black", 51, {{0, 0, 51, 0, {0, 0, 0}}}},
        {"rise moves on, steady and falling follow the level",
         51,
         {{10, 0, 52, 10, {10, 10, 0}},
          {40, 0, 53, 40, {40, 40, 0}},
          {40, 0, 53, 40, {40, 40, 0}},
          {20, 0, 53, 20, {20, 20, 0}}}},
        {"64 shows as 63", 51, {{64, 0, 52, 64, {63, 63, 0}}}},
        {"55 moves to 51", 55, {{30, 0, 51, 30, {30, 30, 0}}}},
        {"page change: black, last_vu stale, rises move on in black",
         51,
         {{30, 0, 52, 30, {30, 30, 0}},
          {20, 1, 52, 30, {0, 0, 0}},
          {35, 5, 53, 30, {0, 0, 0}},
          {36, 9, 54, 30, {0, 0, 0}},
          {10, 0, 54, 10, {10, 10, 0}}}},
    };
    for (const Case& c : cases) {
        fresh_pc();
        sound::music.flash_register = c.start_register;
        std::uint8_t previous = c.start_register;
        for (const Step& s : c.steps) {
            sound::vu_level[2] = s.vu;
            effects::text_writer.fade_level = s.fade_level;
            // The page change flag is worked out in this call, so the step's fade level has to be
            // in place first. Index 2 above is the third channel, counted from 0.
            sound::music_flash(effects::page_change_under_way());
            EXPECT_EQ(sound::music.flash_register, s.register_after) << c.what;
            EXPECT_EQ(sound::music.last_vu, s.last_vu_after) << c.what;
            EXPECT_EQ(dac_colour(s.register_after), s.lit) << c.what;
            // When the flash moves on, the register it left must be black, or two colours would be
            // lit at once. Without a move, previous is the lit register itself and the check would
            // be wrong.
            if (previous != s.register_after) {
                EXPECT_EQ(dac_colour(previous), (Rgb{0, 0, 0})) << c.what;
            }
            previous = s.register_after;
        }
    }
}

TEST(MusicMenus, DigitsChooseWrongKeysAreIgnored) {
    struct Case {
        const char* keys;
        bool irq_menu;
        unsigned rate_hz;
    };
    // The last digit picks the rate: '9' is rate_table[8] = 60 and '2' is rate_table[1] = 199.
    // Dividing the PC timer's 1193182 Hz by them gives 19886.4 and 5995.9, which round to the
    // rates expected here.
    const Case cases[] = {
        {"y y 3 x 2 9 @2 esc", true, 19886},    // IRQ menu after '3'; 'x' ignored
        {"y y 5 0 1 q 2 @2 esc", false, 5996},  // '5', '0' not devices; '2' is 199
        {"n y 4 1 @2 esc", false, 4004},
    };
    for (const Case& c : cases) {
        const fs::path dir = temp_dir();
        const Result r = run(std::string("--headless --keys '") + c.keys + "' --dump-frames f --wav a.wav", dir);
        ASSERT_EQ(r.exit_code, 0) << c.keys << r.out;
        // Find the last dialogue screen: the one before mode 13h.
        std::string last;
        // Dumps are numbered from 1 and the loop stops at the first number without a text file. If
        // there is none at all, last stays empty and the menu checks below fail.
        for (int f = 1; fs::exists(dump_path(dir / "f", f, "txt")); ++f)
            last = screen_text(dump_path(dir / "f", f, "txt"));
        EXPECT_NE(last.find("Select sounddevice:"), std::string::npos) << c.keys;
        EXPECT_EQ(last.find("Select SoundBlaster IRQ address:") != std::string::npos, c.irq_menu) << c.keys;
        EXPECT_NE(last.find("Select mixing rate:"), std::string::npos) << c.keys;
        // First and last match coincide only if the text occurs once; the check before this one
        // rules out both being npos.
        EXPECT_EQ(last.find("Select mixing rate:"), last.rfind("Select mixing rate:")) << "menu printed once";
        std::ifstream wav(dir / "a.wav", std::ios::binary);
        // Filled with zeros, so a missing WAV file reads as rate 0 and fails the comparison.
        std::string header(44, '\0');
        wav.read(header.data(), 44);
        // The sample rate is little-endian at offset 24 of the WAV header; its low three bytes are
        // enough here. The casts keep bytes from 0x80 up from turning negative: 19886 is 0x4DAE,
        // stored as AE 4D.
        const auto rate =
            static_cast<unsigned>(static_cast<unsigned char>(header[24]) | static_cast<unsigned char>(header[25]) << 8 |
                                  static_cast<unsigned char>(header[26]) << 16);
        EXPECT_EQ(rate, c.rate_hz) << c.keys;
        EXPECT_FALSE(fs::exists(dir / "fnt3.tmp"));
        fs::remove_all(dir);
    }
    EXPECT_EQ(sound::rate_table[1], 199);
    EXPECT_EQ(sound::rate_table[8], 60);
}

TEST(TemporaryFile, ReplacedSafelyAndGoneAtTheEnd) {
    const fs::path dir = temp_dir();
    // An existing file is replaced and removed at the end.
    std::ofstream(dir / "fnt3.tmp") << "old";
    Result r = run("--headless --keys 'y y 1 9 @3 esc'", dir);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::exists(dir / "fnt3.tmp"));

    // A symbolic link in its place: the target stays as it was.
    std::ofstream(dir / "precious") << "keep me";
    fs::create_symlink(dir / "precious", dir / "fnt3.tmp");
    r = run("--headless --keys 'y y 1 9 @3 esc'", dir);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::ifstream precious(dir / "precious");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(precious)), {}), "keep me");
    // symlink_status looks at the link itself, so even a dangling link left behind would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "fnt3.tmp")));

    // A directory of that name: one line on stderr, a show without music.
    fs::create_directory(dir / "fnt3.tmp");
    r = run("--headless --keys 'y y 1 9 @3 esc' --wav b.wav", dir);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("fnt3.tmp"), std::string::npos) << r.out;
    fs::remove_all(dir);
}

TEST(TemporaryFile, ReadOnlyDirectoryGivesAShowWithoutMusic) {
    // Root writes into read-only directories: run the program as nobody then.
    std::string as_user;
    // Permission bits do not stop root from writing, so the read-only folder would prove nothing.
    // For other users as_user stays empty and the command runs directly.
    if (::geteuid() == 0) {
        if (run_command("command -v setpriv").exit_code != 0) GTEST_SKIP() << "root without setpriv";
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        // A build tree in a folder private to root (a package build's scratch folder) keeps
        // nobody from the program itself.
        if (run_command(as_user + "test -x '" STARWRITER_BINARY "'").exit_code != 0)
            GTEST_SKIP() << "nobody cannot reach the program " STARWRITER_BINARY;
    }
    // Folders that user can reach, and a temporary folder of its own: it inherits none of ours.
    ScratchDir s(ScratchDir::ForOthers{STARWRITER_BINARY_DIR "/tests"});
    const fs::path dir = s / "read-only";
    const fs::path out = s / "out";
    const fs::path tmp = s / "tmp";
    // The program starts in the read-only folder, so its trace needs a folder of its own that
    // anyone can write to. The modes are set by chmod afterwards because the umask would trim them
    // at creation.
    for (const fs::path& d : {dir, out, tmp}) fs::create_directory(d);
    ::chmod(dir.c_str(), 0555);
    ::chmod(out.c_str(), 0777);
    ::chmod(tmp.c_str(), 01777);
    const std::string cmd = "cd '" + dir.string() + "' && TMPDIR='" + tmp.string() + "' " + as_user +
                            "'" STARWRITER_BINARY "' --headless --keys 'y y 1 9 @3 esc' --trace '" +
                            (out / "t").string() + "'";
    const Result r = run_command(cmd);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("cannot create fnt3.tmp"), std::string::npos) << r.out;
    std::ifstream trace(out / "t");
    const std::string frames((std::istreambuf_iterator<char>(trace)), {});
    // Exit code 0 alone would not tell a show without music from an early, orderly exit; the trace
    // must also reach mode 13h.
    EXPECT_NE(frames.find("mode=13"), std::string::npos) << "the show ran";
}

TEST(MusicMask, TheSoundCardKeepsItsLineDuringTheShow) {
    struct Case {
        std::uint8_t music_on;
        std::uint16_t device, irq;
        std::uint8_t mask;
    };
    const Case cases[] = {
        {0, 0, 7, 0x7A}, {1, 1, 7, 0x7A}, {1, 4, 5, 0x7A},  // keyboard, 3, 4, 5, 6 masked
        {1, 3, 5, 0x5A}, {1, 3, 7, 0x7A},                   // line 5 opened; 7 is open anyway
    };
    for (const Case& c : cases) {
        fresh_pc();
        shell::answers.music_on = c.music_on;
        sound::device_number = c.device;
        sound::sb_irq = c.irq;
        EXPECT_EQ(shell::show_mask(), c.mask) << c.device << "/" << c.irq;
    }
}
