// Recordings decoded back: every retrace one frame at 70.086 fps, the sound as long as the
// pictures, and the pictures those of the headless dumps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/png_writer.h"
#include "program.h"

using namespace testing_support;

namespace {

bool have(const char* tool) { return run_command(std::string("command -v ") + tool).exit_code == 0; }

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
    const Result r = run_command("ffprobe -v error -count_frames -select_streams " + stream + " -show_entries stream=" +
                           entries + " -of default=noprint_wrappers=1:nokey=1 '" + file.string() + "'");
    return r.out;
}

// The dump of retrace `frame` scaled nearest-neighbour to w x h, as 8-bit RGB.
std::vector<std::uint8_t> scaled_dump(const fs::path& dir, int frame, int w, int h) {
    const auto img = host::read_indexed_png(dump_path(dir, frame, "png").string());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto& c = img.palette[img.pixels[static_cast<std::size_t>((y * img.height / h) * img.width + x * img.width / w)]];
            for (int k = 0; k < 3; ++k) rgb[static_cast<std::size_t>((y * w + x) * 3 + k)] = c[static_cast<std::size_t>(k)];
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
    EXPECT_EQ(header, "YUV4MPEG2 W320 H240 F70086:1000 Ip A1:1 C444");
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
        return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at]) | static_cast<unsigned char>(h[at + 1]) << 8 |
                                          static_cast<unsigned char>(h[at + 2]) << 16 |
                                          static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 3])) << 24);
    };
    const double audio_s = static_cast<double>(u32(40)) / u32(24);
    const double video_s = frames / 70.086;
    EXPECT_EQ(u32(24), 19886u);
    EXPECT_NEAR(audio_s, video_s, 1 / 70.086);

    // The same script records the same files.
    const Result again = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                               "' --record again.y4m --record-size 320x240");
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(run_command("cmp '" + (dir / "show.y4m").string() + "' '" + (dir / "again.y4m").string() + "'").exit_code, 0);
    EXPECT_EQ(run_command("cmp '" + (dir / "show.wav").string() + "' '" + (dir / "again.wav").string() + "'").exit_code, 0);
    fs::remove_all(dir);
}

TEST(Capture, Mp4DecodesToTheDumpsAtTheRightRateAndLength) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path dir = temp_dir();
    const Result r = run_command("cd '" + dir.string() + "' && '" STARWRITER_BINARY "' --headless --keys '" + keys +
                           "' --record show.mp4 --record-size 320x240 --dump-frames d");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(probe(dir / "show.mp4", "v:0", "r_frame_rate"), "35043/500\n");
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
    const Result r = run_command("cd '" + dir.string() + "' && PATH=/nonexistent '" STARWRITER_BINARY
                           "' --headless --keys 'n n @5 esc' --record show.mp4");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("install Debian's ffmpeg package"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}
