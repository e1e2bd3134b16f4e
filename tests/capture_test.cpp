// SPDX-License-Identifier: GPL-2.0-or-later
// Recordings decoded back: every retrace one frame at 70.086 fps, the sound as long as the
// pictures, and the pictures those of the headless dumps. And the files a recording leaves:
// never over an existing file without --force, never through a planted link, nothing half
// written after an error or a signal, and no encoder left running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/png_writer.h"
#include "png_reader.h"
#include "program.h"

using namespace testing_support;

namespace {

bool have(const char* tool) { return run_command(std::string("command -v ") + tool).exit_code == 0; }

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
    const Result r =
        run_command("ffprobe -v error -count_frames -select_streams " + stream + " -show_entries stream=" + entries +
                    " -of default=noprint_wrappers=1:nokey=1 '" + file.string() + "'");
    return r.out;
}

// The dump of retrace `frame` scaled nearest-neighbour to w x h, as 8-bit RGB.
std::vector<std::uint8_t> scaled_dump(const fs::path& dir, int frame, int w, int h) {
    const auto img = testing_support::read_indexed_png(dump_path(dir, frame, "png").string());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto& c =
                img.palette[img.pixels[static_cast<std::size_t>((y * img.height / h) * img.width + x * img.width / w)]];
            for (int k = 0; k < 3; ++k)
                rgb[static_cast<std::size_t>((y * w + x) * 3 + k)] = c[static_cast<std::size_t>(k)];
        }
    return rgb;
}

constexpr const char* keys = "y y 1 9 @200 esc";  // music, 200 frames of show, the fade-out
constexpr int frames = 4 + 200 + 63 + 120;

}  // namespace

TEST(Capture, Y4mAndWavPairIsExactAndInStep) {
    const fs::path dir = temp_dir();
    const Result r = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                                 "' --record show.y4m --record-size 320x240 --dump-frames d");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(fs::exists(dir / "show.wav"));

    // Header and frames, read directly.
    std::ifstream y4m(dir / "show.y4m", std::ios::binary);
    std::string header;
    std::getline(y4m, header);
    EXPECT_EQ(header, "YUV4MPEG2 W320 H240 F125875:1796 Ip A1:1 C444");
    const std::size_t plane = 320 * 240;
    std::vector<std::vector<std::uint8_t>> decoded;
    for (std::string marker; std::getline(y4m, marker);) {
        ASSERT_EQ(marker, "FRAME");
        decoded.emplace_back(plane * 3);
        y4m.read(reinterpret_cast<char*>(decoded.back().data()), static_cast<std::streamsize>(plane * 3));
    }
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(frames));

    // Frame k is the dump of retrace k in studio-range BT.601, pixel for pixel.
    for (int k : {1, 4, 5, 150, 230, 268, frames}) {
        const auto rgb = scaled_dump(dir / "d", k, 320, 240);
        const auto& f = decoded[static_cast<std::size_t>(k - 1)];
        for (std::size_t i = 0; i < plane; ++i) {
            const double r8 = rgb[i * 3], g8 = rgb[i * 3 + 1], b8 = rgb[i * 3 + 2];
            const double y = 16 + (65.738 * r8 + 129.057 * g8 + 25.064 * b8) / 256;
            const double u = 128 + (-37.945 * r8 - 74.494 * g8 + 112.439 * b8) / 256;
            const double v = 128 + (112.439 * r8 - 94.154 * g8 - 18.285 * b8) / 256;
            ASSERT_NEAR(f[i], y, 1.0) << "frame " << k << " pixel " << i;
            ASSERT_NEAR(f[plane + i], u, 1.0) << "frame " << k << " pixel " << i;
            ASSERT_NEAR(f[2 * plane + i], v, 1.0) << "frame " << k << " pixel " << i;
        }
    }

    // The sound lasts as long as the pictures, within a frame.
    std::ifstream wav(dir / "show.wav", std::ios::binary);
    std::string h(44, '\0');
    wav.read(h.data(), 44);
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(h[at + i]);
        return v;
    };
    const double audio_s = static_cast<double>(u32(40)) / u32(24);
    const double video_s = frames / 70.086;
    EXPECT_EQ(u32(24), 19886u);
    EXPECT_NEAR(audio_s, video_s, 1 / 70.086);

    // The same script records the same files.
    const Result again = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                                     "' --record again.y4m --record-size 320x240");
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(run_command("cmp '" + (dir / "show.y4m").string() + "' '" + (dir / "again.y4m").string() + "'").exit_code,
              0);
    EXPECT_EQ(run_command("cmp '" + (dir / "show.wav").string() + "' '" + (dir / "again.wav").string() + "'").exit_code,
              0);
    fs::remove_all(dir);
}

TEST(Capture, Mp4DecodesToTheDumpsAtTheRightRateAndLength) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path dir = temp_dir();
    const Result r = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                                 "' --record show.mp4 --record-size 320x240 --dump-frames d");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(probe(dir / "show.mp4", "v:0", "r_frame_rate"), "125875/1796\n");
    EXPECT_EQ(std::stoi(probe(dir / "show.mp4", "v:0", "nb_read_frames")), frames);
    const double video_s = std::stod(probe(dir / "show.mp4", "v:0", "duration"));
    const double audio_s = std::stod(probe(dir / "show.mp4", "a:0", "duration"));
    EXPECT_NEAR(video_s, frames / 70.086, 1 / 70.086);
    EXPECT_NEAR(audio_s, video_s, 1 / 70.086);

    // A decoded frame is the dump of its retrace, within the codec's error.
    for (int k : {150, 230}) {
        const Result raw = run_command("ffmpeg -v error -i '" + (dir / "show.mp4").string() + "' -vf 'select=eq(n\\," +
                                       std::to_string(k - 1) + ")' -vframes 1 -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(raw.exit_code, 0);
        const auto expect = scaled_dump(dir / "d", k, 320, 240);
        ASSERT_EQ(raw.out.size(), expect.size());
        double error = 0;
        for (std::size_t i = 0; i < expect.size(); ++i)
            error += std::abs(static_cast<unsigned char>(raw.out[i]) - expect[i]);
        EXPECT_LT(error / static_cast<double>(expect.size()), 4.0) << "frame " << k;
    }

    // Recorded again, the file decodes to the same frames and samples.
    const Result again = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                                     "' --record again.mp4 --record-size 320x240");
    ASSERT_EQ(again.exit_code, 0) << again.out;
    const auto decoded = [&](const char* name) {
        return run_command("ffmpeg -v error -i '" + (dir / name).string() + "' -f framemd5 -").out;
    };
    EXPECT_EQ(decoded("show.mp4"), decoded("again.mp4"));
    fs::remove_all(dir);
}

TEST(Capture, WithoutFfmpegOneLineAndNoFile) {
    const fs::path dir = temp_dir();
    const Result r =
        run_command("cd '" + dir.string() +
                    "' && PATH=/nonexistent '" STARWRITER_BINARY "' --headless --keys 'n n @5 esc' --record show.mp4");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("install Debian's ffmpeg package"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

namespace {

// Runs a shell command in `dir` with a time limit; a run past it is killed and reported.
Result run_limited(const fs::path& dir, const std::string& command, int seconds = 20) {
    RunOptions o;
    o.cwd = dir;
    o.time_limit = std::chrono::seconds(seconds);
    o.err = Output::merged;
    o.until_output_closes = true;
    const Outcome r = run_shell(command, o);
    if (r.timed_out) return {-1, "did not end within " + std::to_string(seconds) + " s: " + r.out};
    return {r.status(), r.out};
}

// Processes whose working directory is `dir` (an encoder started for a recording there).
std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const fs::path cwd = fs::read_symlink(e.path() / "cwd", link_ec);
        if (!link_ec && cwd == dir) pids.push_back(std::stoi(name));
    }
    return pids;
}

// A stand-in for ffmpeg, first on PATH: a shell script's body.
std::string fake_ffmpeg(const fs::path& dir, const std::string& body) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    return "PATH=\"" + bin.string() + ":$PATH\" ";
}

int show_frames(int dialogue_keys, int show) { return dialogue_keys + show + 63 + 120; }

}  // namespace

// The encoder reads its two inputs in step, whatever the mixing rate: at 4 kHz one packet of
// its sound spans many pictures. Every rate of the menu must finish, with 48 kHz sound as
// long as the pictures.
TEST(Capture, EveryMixingRateFinishesWithSoundAt48kHz) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        char rate_key;
        int show;
    };
    const Case cases[] = {{'1', 100}, {'1', 400}, {'2', 100}, {'3', 100}, {'4', 100},
                          {'5', 100}, {'6', 100}, {'7', 100}, {'8', 100}, {'9', 100}};
    const fs::path dir = temp_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rate key ") + c.rate_key + ", show of " + std::to_string(c.show) + " frames");
        const std::string keys = std::string("y y 3 2 ") + c.rate_key + " @" + std::to_string(c.show) + " esc";
        const Result r = run_limited(dir, "exec \"" STARWRITER_BINARY "\" --headless --keys \"" + keys +
                                              "\" --record show.mp4 --record-size 320x240");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(std::stoi(probe(dir / "show.mp4", "v:0", "nb_read_frames")), show_frames(5, c.show));
        EXPECT_EQ(probe(dir / "show.mp4", "a:0", "sample_rate"), "48000\n");
        const double video_s = std::stod(probe(dir / "show.mp4", "v:0", "duration"));
        const double audio_s = std::stod(probe(dir / "show.mp4", "a:0", "duration"));
        EXPECT_NEAR(audio_s, video_s, 0.03);
        fs::remove(dir / "show.mp4");
    }
    EXPECT_EQ(joined(entries(dir)), "");
    fs::remove_all(dir);
}

// Players read the colour description to convert back to RGB: untagged, they assume BT.709
// and the reds shift. And the same script gives the same bytes, run after run and on any
// number of CPUs.
TEST(Capture, EncodedFilesAreTaggedBt601AndTheSameOnEveryRun) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const bool taskset = have("taskset");
    const fs::path dir = temp_dir();
    for (const char* ext : {"mp4", "mkv"}) {
        SCOPED_TRACE(ext);
        const std::string run =
            "\"" STARWRITER_BINARY "\" --headless --keys \"y y 3 2 9 @200 esc\" --record-size 320x240 --record ";
        ASSERT_EQ(run_limited(dir, run + "a." + ext).exit_code, 0);
        EXPECT_EQ(
            probe(dir / ("a." + std::string(ext)), "v:0", "color_space,color_primaries,color_transfer,color_range"),
            "tv\nsmpte170m\nsmpte170m\nsmpte170m\n");
        EXPECT_EQ(probe(dir / ("a." + std::string(ext)), "a:0", "sample_rate"), "48000\n");
        ASSERT_EQ(run_limited(dir, run + "b." + ext).exit_code, 0);
        EXPECT_TRUE(file_bytes(dir / ("a." + std::string(ext))) == file_bytes(dir / ("b." + std::string(ext))))
            << "two runs differ";
        if (taskset) {
            ASSERT_EQ(run_limited(dir, "taskset -c 0,1 " + run + "c." + ext).exit_code, 0);
            EXPECT_TRUE(file_bytes(dir / ("a." + std::string(ext))) == file_bytes(dir / ("c." + std::string(ext))))
                << "a run on two CPUs differs";
        }
    }
    fs::remove_all(dir);
}

// Every output is checked before the first frame: nothing is dumped, nothing existing is
// touched, and the one line names the file.
TEST(Capture, OutputsAreCheckedBeforeTheFirstFrame) {
    struct Case {
        const char* name;
        const char* record;
        const char* existing;  // made before the run: a file, or a directory if it ends in '/'
        bool force;
        const char* message;
    };
    const Case cases[] = {
        {"an existing .mp4", "show.mp4", "show.mp4", false, "--record: show.mp4 exists (add --force to overwrite)"},
        {"an existing .mkv", "show.mkv", "show.mkv", false, "--record: show.mkv exists (add --force to overwrite)"},
        {"an existing .y4m", "show.y4m", "show.y4m", false, "--record: show.y4m exists (add --force to overwrite)"},
        {"the .wav beside a .y4m", "show.y4m", "show.wav", false,
         "--record: show.wav exists (add --force to overwrite)"},
        {"a directory as the .mp4", "show.mp4", "show.mp4/", true, "--record: show.mp4 is a directory"},
        {"a directory as the .wav", "show.y4m", "show.wav/", true, "--record: show.wav is a directory"},
        {"a missing directory", "nowhere/show.mp4", nullptr, false,
         "--record: cannot create nowhere/show.mp4: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = temp_dir();
        if (c.existing != nullptr) {
            const std::string e = c.existing;
            if (e.back() == '/') fs::create_directory(dir / e.substr(0, e.size() - 1));
            else std::ofstream(dir / e) << "the user's own file";
        }
        const Result r =
            run_limited(dir, std::string("exec \"" STARWRITER_BINARY "\" --headless --keys \"n n @5 esc\"") +
                                 " --dump-frames d --record " + c.record + (c.force ? " --force" : ""));
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_EQ(r.out, std::string("starwriter: ") + c.message + "\n");
        EXPECT_TRUE(!fs::exists(dir / "d") || fs::is_empty(dir / "d")) << "frames were dumped before the check";
        if (c.existing != nullptr && std::string(c.existing).back() != '/') {
            EXPECT_EQ(file_bytes(dir / c.existing), "the user's own file");
        }
        std::vector<std::string> left = entries(dir);
        std::erase(left, "d");
        EXPECT_EQ(joined(left),
                  c.existing == nullptr ? "" : std::string(c.existing).substr(0, std::string(c.existing).find('/')));
        fs::remove_all(dir);
    }
}

// With --force an existing file is replaced, and a link under the output's name is replaced
// itself, never what it points to; a link planted under the old temporary name is ignored.
TEST(Capture, ForceReplacesFilesButNeverWritesThroughLinks) {
    struct Case {
        const char* record;
        std::vector<std::string> links;  // each pointing at the user's other file
        bool force;
        std::vector<std::string> expect_left;
    };
    std::vector<Case> cases = {
        {"show.y4m", {"show.y4m", "show.wav"}, true, {"other", "show.wav", "show.y4m"}},
        {"show.y4m",
         {".show.y4m.partial", ".show.wav.partial"},
         false,
         {".show.wav.partial", ".show.y4m.partial", "other", "show.wav", "show.y4m"}},
    };
    if (have("ffmpeg")) {
        cases.push_back({"show.mp4", {"show.mp4"}, true, {"other", "show.mp4"}});
        cases.push_back({"show.mp4", {".show.mp4.partial"}, false, {".show.mp4.partial", "other", "show.mp4"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " with a link at " + c.links.front());
        const fs::path dir = temp_dir();
        std::ofstream(dir / "other") << "the user's other file";
        for (const auto& l : c.links) fs::create_symlink(dir / "other", dir / l);
        const Result r =
            run_limited(dir, std::string("exec \"" STARWRITER_BINARY "\" --headless --keys \"y y 3 2 9 @20 esc\"") +
                                 " --record-size 320x240 --record " + c.record + (c.force ? " --force" : ""));
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(file_bytes(dir / "other"), "the user's other file");
        EXPECT_EQ(joined(entries(dir)), joined(c.expect_left));
        EXPECT_FALSE(fs::is_symlink(dir / c.record));
        EXPECT_GT(fs::file_size(dir / c.record), 10000u);
        fs::remove_all(dir);
    }
}

// A write that fails ends the run with one line naming the file and the system's reason,
// and removes what was written.
TEST(Capture, AFailedWriteNamesTheFileAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* record;
        std::string setup;  // shell words before the program
        const char* message;
    };
    std::vector<Case> cases = {
        // sh counts the size limit in blocks of 512 bytes.
        {"a .y4m past the size limit", "show.y4m", "ulimit -f 200; trap \"\" XFSZ;",
         "starwriter: --record: cannot write show.y4m: File too large\n"},
    };
    const fs::path dir = temp_dir();
    if (have("ffmpeg")) {
        cases.push_back(
            {"an .mp4 past the size limit", "show.mp4", "ulimit -f 6000; trap \"\" XFSZ;",
             "starwriter: --record: cannot encode show.mp4: Error closing file show.mp4: File too large\n"});
    }
    cases.push_back({"an encoder that fails", "show.mp4",
                     fake_ffmpeg(dir, "echo \"Unknown encoder libx264\" >&2; exit 1"),
                     "starwriter: --record: cannot encode show.mp4: Unknown encoder libx264\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            run_limited(dir, c.setup +
                                 " exec \"" STARWRITER_BINARY
                                 "\" --headless --keys \"y y 3 2 9 @3000 esc\" --record-size 320x240 --record " +
                                 c.record);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_EQ(r.out, c.message);
        std::vector<std::string> left = entries(dir);
        std::erase(left, "bin");
        EXPECT_EQ(joined(left), "");
    }
    fs::remove_all(dir);
}

namespace {

bool has_partial(const fs::path& dir) {
    for (const auto& e : entries(dir))
        if (e.find(".partial") != std::string::npos) return true;
    return false;
}

}  // namespace

// A signal while the recording is held up (a slow reader of the trace, an encoder that reads
// nothing and ignores SIGTERM) ends the program within seconds, with nothing left behind.
TEST(Capture, ASignalDuringAStalledRecordingEndsItCleanly) {
    struct Case {
        const char* name;
        const char* record;
        bool stuck_encoder;
        int sig;
    };
    std::vector<Case> cases = {
        {"a .y4m, slow trace reader, SIGTERM", "show.y4m", false, SIGTERM},
        {"an encoder that never reads, SIGTERM", "show.mp4", true, SIGTERM},
        {"an encoder that never reads, SIGINT", "show.mp4", true, SIGINT},
    };
    if (have("ffmpeg")) {
        cases.push_back({"an .mp4, slow trace reader, SIGTERM", "show.mp4", false, SIGTERM});
        cases.push_back({"an .mkv, slow trace reader, SIGINT", "show.mkv", false, SIGINT});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir scratch;
        const fs::path& dir = scratch.path();
        std::string command;
        if (c.stuck_encoder) {
            command = fake_ffmpeg(dir, "trap \"\" TERM INT\nexec sleep 60");
        } else {
            // The reader works from another directory, so only the program and its encoder
            // have this one as theirs.
            ASSERT_EQ(::mkfifo((dir / "trace").c_str(), 0600), 0);
            command = "(cd / && while read -r line; do sleep 0.005; done) < trace & ";
        }
        command += "exec \"" STARWRITER_BINARY "\" --headless --keys \"y y 3 2 1 @100000 esc\" --record ";
        command += c.record;
        if (!c.stuck_encoder) command += " --trace trace";
        // Killed with all it started if the test returns early; the recording stops at the
        // file-size limit whatever happens.
        RunOptions o;
        o.cwd = dir;
        o.out = Output::discard;
        o.err = Output::discard;
        o.time_limit = std::chrono::seconds(60);
        o.leave_started_programs = true;  // an encoder still running is what is looked for below
        Process started({"/bin/sh", "-c", command}, o);
        // Under way once its temporary file is there; then a little further.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!has_partial(dir) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(has_partial(dir)) << "the recording did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        started.signal(c.sig);  // the shell has become the program (exec)
        const std::optional<Outcome> ended = started.wait_for(std::chrono::seconds(5));
        ASSERT_TRUE(ended.has_value()) << "still running 5 s after the signal";
        EXPECT_EQ(ended->status(), 128 + c.sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<int> left_running = processes_in(dir);
        EXPECT_TRUE(left_running.empty()) << "an encoder is still running";
        for (int p : left_running) ::kill(p, SIGKILL);
        std::vector<std::string> left = entries(dir);
        std::erase(left, "bin");
        std::erase(left, "trace");
        EXPECT_EQ(joined(left), "");
    }
}
