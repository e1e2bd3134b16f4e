// SPDX-License-Identifier: GPL-2.0-or-later
// The module tools' command lines, as the build and a musician type them: module_compiler
// SONG -o OUT.cpp [--mod OUT.mod] and module_report SONG [--wav PREFIX]. What they refuse
// (the usage line, exit code 2, nothing written), how they report a fault (exit code 1, one
// line naming the file or the tool), and what they write when all is well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/module.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// The directory macros must be string literals, because each path is joined to them at compile
// time. The table rows below hold pointers to these strings, so they need to be named objects that
// outlive the table.
const std::string compiler = STARWRITER_BINARY_DIR "/tools/module/module_compiler";
const std::string report = STARWRITER_BINARY_DIR "/tools/module/module_report";
const std::string song = STARWRITER_SOURCE_DIR "/assets/song.txt";

// A row is one command line together with its exit code, the message it prints and the files it
// leaves. The loop judges rows with the same checks, so a new case needs just a new row.
struct Case {
    const char* what;
    const std::string* tool;
    std::vector<std::string> args;  // "DIR/" stands for the scratch directory
    int exit_code;
    // Compared as a prefix, so a row can stop before wording it does not want to pin down. An
    // empty string is stricter: it demands no output at all.
    std::string says;                  // the start of what it prints on stderr ("DIR/" as above)
    std::vector<std::string> written;  // files it leaves in the scratch directory
};

TEST(ModuleTools, CommandLinesAreReadAsTheUsageLineSays) {
    const tool_runner::ScratchDir dir;
    // The final slash matters: the placeholder is the four characters "DIR/", slash included, so
    // its replacement must end in one too.
    const std::string scratch = dir.path().string() + "/";
    // This file stays for the whole test. Both the clean-up and the listing pass over it by name,
    // so no row can list it among its written files.
    tool_runner::write_file(dir.path() / "empty.txt", "");
    const std::string compiler_usage = "usage: module_compiler SONG.txt -o OUT.cpp [--mod OUT.mod]\n";
    const std::string report_usage = "usage: module_report SONG.txt [--wav PREFIX]\n";
    const Case cases[] = {
        {"the compiler with nothing", &compiler, {}, 2, compiler_usage, {}},
        {"no output", &compiler, {song}, 2, compiler_usage, {}},
        {"no song", &compiler, {"-o", "DIR/out.cpp"}, 2, compiler_usage, {}},
        {"-o without its file", &compiler, {song, "-o"}, 2, compiler_usage, {}},
        {"an unknown option", &compiler, {song, "-o", "DIR/out.cpp", "--wav", "DIR/x"}, 2, compiler_usage, {}},
        {"two songs", &compiler, {song, song, "-o", "DIR/out.cpp"}, 2, compiler_usage, {}},
        {"-o twice", &compiler, {song, "-o", "DIR/out.cpp", "-o", "DIR/other.cpp"}, 2, compiler_usage, {}},
        {"--mod twice",
         &compiler,
         {song, "-o", "DIR/out.cpp", "--mod", "DIR/a.mod", "--mod", "DIR/b.mod"},
         2,
         compiler_usage,
         {}},
        {"a song that is not there",
         &compiler,
         {"DIR/none.txt", "-o", "DIR/out.cpp"},
         1,
         "DIR/none.txt: cannot open the file\n",
         {}},
        {"an empty song", &compiler, {"DIR/empty.txt", "-o", "DIR/out.cpp"}, 1, "DIR/empty.txt:0: ", {}},
        {"an output it cannot write",
         &compiler,
         {song, "-o", "DIR/no/out.cpp"},
         1,
         "DIR/no/out.cpp: cannot write the file\n",
         {}},
        {"the song compiled", &compiler, {song, "-o", "DIR/out.cpp"}, 0, "", {"out.cpp"}},
        {"options in any order",
         &compiler,
         {"--mod", "DIR/out.mod", song, "-o", "DIR/out.cpp"},
         0,
         "",
         {"out.cpp", "out.mod"}},
        {"the report with nothing", &report, {}, 2, report_usage, {}},
        {"--wav without its prefix", &report, {song, "--wav"}, 2, report_usage, {}},
        {"the compiler's option", &report, {song, "-o", "DIR/out.cpp"}, 2, report_usage, {}},
        {"--wav twice", &report, {song, "--wav", "DIR/a", "--wav", "DIR/b"}, 2, report_usage, {}},
        {"a song that is not there, reported",
         &report,
         {"DIR/none.txt"},
         1,
         "DIR/none.txt: cannot open the file\n",
         {}},
        {"an empty song, reported", &report, {"DIR/empty.txt"}, 1, "DIR/empty.txt:0: ", {}},
        {"WAVs it cannot write", &report, {song, "--wav", "DIR/no/song"}, 1, "module_report: cannot write DIR/no/", {}},
        {"the song reported with WAVs",
         &report,
         {song, "--wav", "DIR/song"},
         0,
         "",
         {"song-mix.wav", "song-ch1.wav", "song-ch2.wav", "song-ch3.wav", "song-ch4.wav"}},
    };
    // Takes its string by value and hands back the changed copy, leaving the table as it was. With
    // a scratch directory of /tmp/x/, "DIR/no/out.cpp" becomes "/tmp/x/no/out.cpp".
    auto in_dir = [&](std::string s) {
        // Each search begins again at the front of the string, which relies on the scratch path
        // not containing "DIR/" itself.
        for (std::size_t at; (at = s.find("DIR/")) != std::string::npos;) s.replace(at, 4, scratch);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows share the directory, so what the last one wrote has to go first. Otherwise a
        // leftover out.cpp would count against the next refused command.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "empty.txt") fs::remove_all(entry.path());
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(in_dir(a));
        const auto [code, output] = tool_runner::run_tool(*c.tool, args);
        EXPECT_EQ(code, c.exit_code) << output;
        const std::string says = in_dir(c.says);
        // Empty text needs its own branch, as a comparison of zero characters would accept
        // whatever the tool printed.
        if (says.empty()) EXPECT_EQ(output, "");
        else EXPECT_EQ(output.substr(0, says.size()), says) << output;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "empty.txt") left.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so both lists are sorted before they are
        // compared. Whole lists are compared, so an unexpected file fails the row just as a
        // missing one does.
        std::sort(left.begin(), left.end());
        std::vector<std::string> written = c.written;
        std::sort(written.begin(), written.end());
        EXPECT_EQ(left, written);
    }
}

// The module the compiler writes with --mod is the show's own, byte for byte, and a WAV the
// report writes is a whole 8-bit mono RIFF file of one pass of the song.
TEST(ModuleTools, WritesTheShowsModuleAndPlayableWavs) {
    const tool_runner::ScratchDir dir;
    const fs::path mod = dir.path() / "song.mod";
    // A fatal check, since the file read next exists only if the compiler succeeded.
    ASSERT_EQ(tool_runner::run_tool(compiler, {song, "-o", (dir.path() / "song.cpp").string(), "--mod", mod.string()})
                  .exit_code,
              0);
    const std::string bytes = tool_runner::read_file(mod);
    // Building the string from a pointer range keeps zero bytes, so both length and content are
    // compared.
    EXPECT_EQ(bytes, std::string(data::module_data, data::module_data + data::module_data_size));

    ASSERT_EQ(tool_runner::run_tool(report, {song, "--wav", (dir.path() / "song").string()}).exit_code, 0);
    const std::string wav = tool_runner::read_file(dir.path() / "song-mix.wav");
    // The header takes 44 bytes. This guards the fixed offsets read below and asks for at least
    // one sample after them.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // Starts at 8 to step over the size field in bytes 4 to 7.
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // Reads a little-endian number: bytes 20 4E 00 00 give 0x4E20, which is 20000. Going through
    // unsigned char first stops a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
    };
    EXPECT_EQ(u32(40), wav.size() - 44) << "the data chunk holds the rest of the file";
    EXPECT_EQ(u32(24), 20000u) << "the show's rate";
    // A mono 8-bit sample is one byte, so 30 s at 20000 Hz is 600,000 bytes.
    EXPECT_GT(u32(40), 30u * 20000u) << "a pass of the song lasts 30 s or more";
    bool audible = false;
    // 8-bit WAV samples are unsigned with silence at 0x80, so the first byte of another value
    // proves there is sound.
    for (std::size_t i = 44; i < wav.size() && !audible; ++i) audible = static_cast<unsigned char>(wav[i]) != 0x80;
    EXPECT_TRUE(audible);
}

}  // namespace
