// SPDX-License-Identifier: GPL-2.0-or-later
// The built program run headless, as a user runs it: exit codes, frame counts, the end
// screen as the dumps show it, and the errors of the command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/big_font.h"
#include "effects/text_writer.h"
#include "host/capture/png_writer.h"
#include "png_reader.h"
#include "program.h"

using namespace testing_support;

namespace {
// Every run has a time limit, past which the test fails at once: a test never hangs.
Result run(const std::string& args, const fs::path& cwd) {
    return run_starwriter(args, cwd, std::chrono::seconds(120));
}
}  // namespace

TEST(EndToEnd, StarfieldShowToEndScreen) {
    const fs::path dir = temp_dir();
    const Result r = run("--headless --keys 'n n @600 esc' --dump-frames frames --trace trace.txt", dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;

    // Two retraces of questions, 600 passes of the show, 63 of the fade-out, 120 of pause.
    const auto trace = lines(dir / "trace.txt");
    ASSERT_EQ(trace.size(), 2u + 600 + 63 + 120);
    EXPECT_NE(trace[1].find("mode=03"), std::string::npos);
    EXPECT_NE(trace[2].find("mode=13"), std::string::npos);
    EXPECT_NE(trace[600 + 63 + 1].find("mode=13"), std::string::npos);
    EXPECT_NE(trace[600 + 63 + 2].find("mode=03"), std::string::npos);
    std::size_t dumps = 0;
    for (const auto& e : fs::directory_iterator(dir / "frames")) dumps += e.path().extension() == ".png";
    EXPECT_EQ(dumps, trace.size());

    // The show's frames are 320 x 200 pictures of the frame buffer through the DAC.
    const auto show = testing_support::read_indexed_png((dir / "frames" / "000300.png").string());
    EXPECT_EQ(show.width, 320);
    EXPECT_EQ(show.height, 200);
    ASSERT_EQ(show.palette.size(), 256u);
    EXPECT_EQ(show.palette[31], (host::Rgb{255, 255, 255}));  // default grey ramp's white
    int stars = 0;
    for (std::uint8_t p : show.pixels) stars += p >= 16 && p <= 31;
    EXPECT_GT(stars, 10);

    // The end screen: rows 0..12 black on light grey, the rest as the mode switch left them.
    const std::string cells = file_bytes(dir / "frames" / "000785.txt");
    ASSERT_EQ(cells.size(), 4000u);
    for (int cell = 0; cell < 2000; ++cell)
        ASSERT_EQ(static_cast<unsigned char>(cells[static_cast<std::size_t>(cell) * 2 + 1]), cell < 1040 ? 0x70 : 0x07)
            << "cell " << cell;
    const auto end_png = testing_support::read_indexed_png((dir / "frames" / "000785.png").string());
    EXPECT_EQ(end_png.width, 720);
    EXPECT_EQ(end_png.height, 400);
    fs::remove_all(dir);
}

TEST(EndToEnd, CommandLineErrorsAreOneLineAndExitCode2) {
    const fs::path dir = temp_dir();
    std::ofstream(dir / "afile") << "x";
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"--headless --keys 'n n @0 esc'", "'@0'"},
        {"--headless --keys 'n n @100 a'", "Esc"},
        {"--headless --keys 'n @100 esc'", "ran out of keys"},
        {"--headless --keys 'n n @2 esc' --dump-frames afile", "not a directory"},
        {"--scale 0", "--scale"},
        {"--keys", "needs a value"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args, dir);
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << ": " << r.out;
    }
    const Result help = run("--help", dir);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--headless"), std::string::npos);
    const Result version = run("--version", dir);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("starwriter ", 0), 0u);
    fs::remove_all(dir);
}

namespace {

// The frame-loop passes in which the writer takes a page's end code, by the writer's timing:
// first byte in pass 4; then 4 passes after a glyph or new line, 50 after a pause, 188
// after an end code (62 fade, 76 wipe, 50 more).
std::vector<int> page_end_passes(int passes) {
    std::vector<int> ends;
    std::size_t pos = 0;
    for (int t = 4; t <= passes;) {
        const std::uint8_t b = data::writer_script[pos];
        if (b == data::code_page_end || b == data::code_script_end) {
            ends.push_back(t);
            t += 188;
        } else {
            t += b == data::code_pause ? 50 : 4;
        }
        pos = b == data::code_script_end ? 0 : pos + 1;
    }
    return ends;
}

std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    return line.substr(at + name.size() + 1, line.find(' ', at) - at - name.size() - 1);
}

}  // namespace

TEST(EndToEnd, WriterPagesChangeOnTheScriptsFrames) {
    const fs::path dir = temp_dir();
    constexpr int passes = 9800;  // two whole cycles of six pages
    const Result r = run("--headless --keys 'n n @9800 esc' --trace trace.txt", dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto trace = lines(dir / "trace.txt");
    ASSERT_EQ(trace.size(), 2u + passes + 63 + 120);

    // A page fade starts in the pass after the end code: colour 56 drops from its table
    // value to level 1 there. Trace line 2 + p is pass p.
    std::vector<int> fades;
    for (int p = 2; p <= passes; ++p) {
        const std::string now = field(trace[static_cast<std::size_t>(p + 1)], "c56");
        const std::string before = field(trace[static_cast<std::size_t>(p)], "c56");
        if (before == "3F3F17" && now == "3E3E16") fades.push_back(p);
    }
    std::vector<int> expect;
    for (int t : page_end_passes(passes)) expect.push_back(t + 1);
    EXPECT_EQ(fades, expect);
    EXPECT_EQ(expect.size(), 12u);
    // Colour 56 comes back 62 + 76 passes after each fade starts.
    for (int f : expect) {
        EXPECT_EQ(field(trace[static_cast<std::size_t>(f + 61 + 1)], "c56"), "010100") << f;
        EXPECT_EQ(field(trace[static_cast<std::size_t>(f + 62 + 74 + 1)], "c56"), "010100") << f;
        EXPECT_EQ(field(trace[static_cast<std::size_t>(f + 62 + 75 + 1)], "c56"), "3F3F17") << f;
    }
    fs::remove_all(dir);
}

TEST(EndToEnd, ScrollerBandsOnlyWithAFastCpu) {
    struct Case {
        const char* keys;
        bool scroller;
    };
    const Case cases[] = {{"n n @400 esc", false}, {"y n @400 esc", true}};
    for (const Case& c : cases) {
        const fs::path dir = temp_dir();
        const Result r = run(std::string("--headless --keys '") + c.keys + "' --dump-frames f", dir);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        int red = 0, blue = 0;
        for (int frame = 3; frame <= 402; frame += 7) {
            const auto img = testing_support::read_indexed_png(dump_path(dir / "f", frame, "png").string());
            for (int row = 156; row <= 180; ++row) {
                for (int col = 0; col < 320; ++col) {
                    const std::uint8_t p = img.pixels[static_cast<std::size_t>(row * 320 + col)];
                    if (!c.scroller) {
                        ASSERT_TRUE(p == 0 || (p >= 16 && p <= 31)) << frame << ": " << int{p};
                    }
                    red += p >= 32 && p <= 46;
                    blue += p >= 1 && p <= 15;
                }
            }
        }
        EXPECT_EQ(red > 0, c.scroller) << c.keys;
        EXPECT_EQ(blue > 0, c.scroller) << c.keys;
        fs::remove_all(dir);
    }
}

namespace {

std::vector<std::uint8_t> wav_samples(const fs::path& file, std::uint32_t& rate) {
    const std::string bytes = file_bytes(file);
    if (bytes.size() < 44) return {};
    rate =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[24]) | static_cast<unsigned char>(bytes[25]) << 8 |
                                   static_cast<unsigned char>(bytes[26]) << 16);
    return {bytes.begin() + 44, bytes.end()};
}

double rms(const std::vector<std::uint8_t>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += (s[i] - 128.0) * (s[i] - 128.0);
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST(EndToEnd, EscDuringAWipeFadesPictureAndMusicTogether) {
    const fs::path dir = temp_dir();
    // Esc in the middle of the first page's wipe, with scroller and music.
    const int esc = page_end_passes(1000).front() + 62 + 40;
    const std::string keys = "y y 3 2 9 @" + std::to_string(esc) + " esc";
    const Result r = run("--headless --keys '" + keys + "' --dump-frames f --trace t.txt --wav a.wav", dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::exists(dir / "fnt3.tmp"));
    const auto trace = lines(dir / "t.txt");
    ASSERT_EQ(trace.size(), 5u + static_cast<std::size_t>(esc) + 63 + 120);

    const auto dump = [&](int pass) {
        return testing_support::read_indexed_png(dump_path(dir / "f", pass + 5, "png").string());
    };
    const auto before = dump(esc);
    std::vector<std::uint8_t> previous_band;
    for (int p = 1; p <= 63; ++p) {
        const auto img = dump(esc + p);
        // The text stays black through the whole fade; the stars' white goes down a step a pass.
        for (int c = 56; c <= 80; ++c) ASSERT_EQ(img.palette[static_cast<std::size_t>(c)], (host::Rgb{0, 0, 0})) << p;
        const int grey = std::min(63, 64 - (p - 1));
        EXPECT_EQ(img.palette[31][0], host::widen_dac(static_cast<std::uint8_t>(grey))) << p;
        EXPECT_EQ(field(trace[static_cast<std::size_t>(esc + p + 4)], "vol"), std::to_string(64 - p));
        // The scroller keeps moving.
        std::vector<std::uint8_t> band(img.pixels.begin() + 156 * 320, img.pixels.begin() + 181 * 320);
        if (p > 1) {
            EXPECT_NE(band, previous_band) << p;
        }
        previous_band = band;
    }
    EXPECT_NE(before.palette[56], (host::Rgb{0, 0, 0})) << "the wipe had the colours at level 62";

    // The music fades with the picture: the last quarter of the fade is far quieter than
    // the first.
    std::uint32_t rate = 0;
    const auto samples = wav_samples(dir / "a.wav", rate);
    ASSERT_EQ(rate, 19886u);
    const std::size_t per_frame = rate / 70;
    ASSERT_GT(samples.size(), 64 * per_frame);
    const std::size_t end = samples.size();
    const double first = rms(samples, end - 63 * per_frame, end - 47 * per_frame);
    const double last = rms(samples, end - 16 * per_frame, end);
    EXPECT_GT(first, 3 * last) << first << " vs " << last;
    fs::remove_all(dir);
}

TEST(EndToEnd, AudioIsTheSameOnEveryRun) {
    const fs::path dir = temp_dir();
    for (const char* wav : {"a.wav", "b.wav"}) {
        const Result r = run(std::string("--headless --keys 'y y 3 2 9 @2000 esc' --wav ") + wav, dir);
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    const std::string a = file_bytes(dir / "a.wav");
    EXPECT_GT(a.size(), 44u + 2000 * 280);
    EXPECT_EQ(a, file_bytes(dir / "b.wav"));
    fs::remove_all(dir);
}

TEST(EndToEnd, ExportModuleKeepsAnExistingFileUnlessForced) {
    const fs::path dir = temp_dir();
    Result r = run("--export-module tune.mod", dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string module = file_bytes(dir / "tune.mod");
    EXPECT_EQ(module.substr(1080, 4), "M.K.");
    std::ofstream(dir / "mine.mod") << "my own tune";
    r = run("--export-module mine.mod", dir);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("--force"), std::string::npos);
    EXPECT_EQ(file_bytes(dir / "mine.mod"), "my own tune");
    r = run("--export-module mine.mod --force", dir);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file_bytes(dir / "mine.mod"), module);
    fs::remove_all(dir);
}

TEST(EndToEnd, SignalEndsAHeadlessRunAndLeavesNothingBehind) {
    const fs::path dir = temp_dir();
    // A run that would go on for days, with the temporary file and a capture under way.
    RunOptions o;
    o.cwd = dir;
    o.time_limit = std::chrono::seconds(60);
    Process p(starwriter_argv(
                  {"--headless", "--keys", "y y 1 9 @100000000 esc", "--record", "v.y4m", "--record-size", "320x240"}),
              o);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    p.signal(SIGTERM);
    const Outcome r = p.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status(), 143) << r.err;
    EXPECT_TRUE(fs::is_empty(dir)) << "left: "
                                   << (fs::is_empty(dir) ? "" : fs::directory_iterator(dir)->path().string());
    fs::remove_all(dir);
}
