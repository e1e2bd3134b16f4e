// The built program run headless, as a user runs it: exit codes, frame counts, the end
// screen as the dumps show it, and the errors of the command line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "data/big_font.h"
#include "effects/text_writer.h"
#include "host/png_writer.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int exit_code = -1;
    std::string out;  // stdout and stderr
};

Result run(const std::string& args, const fs::path& cwd) {
    const std::string cmd = "cd '" + cwd.string() + "' && '" STARWRITER_BINARY "' " + args + " 2>&1";
    Result r;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

fs::path temp_dir() {
    char tmpl[] = "/tmp/starwriter-e2e-XXXXXX";
    return ::mkdtemp(tmpl);
}

std::vector<std::string> lines(const fs::path& file) {
    std::ifstream f(file);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

std::string file_bytes(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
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
    const auto show = host::read_indexed_png((dir / "frames" / "000300.png").string());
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
    const auto end_png = host::read_indexed_png((dir / "frames" / "000785.png").string());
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
        if (b == effects::CODE_PAGE_END || b == effects::CODE_SCRIPT_END) {
            ends.push_back(t);
            t += 188;
        } else {
            t += b == effects::CODE_PAUSE ? 50 : 4;
        }
        pos = b == effects::CODE_SCRIPT_END ? 0 : pos + 1;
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
            char name[16];
            std::snprintf(name, sizeof name, "%06d.png", frame);
            const auto img = host::read_indexed_png((dir / "f" / name).string());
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
