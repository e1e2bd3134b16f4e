// SPDX-License-Identifier: GPL-2.0-or-later
// The frames of a .y4m: converted a changed part at a time into buffers that held earlier
// frames, used in turn or not, each is still the whole picture's conversion, byte for byte,
// whatever changed (pixels, colours, the video mode) and at every recording size; and a
// recording, into a file or a FIFO, decodes to the frame dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/capture/video_frame.h"
#include "png_reader.h"
#include "program.h"

using namespace testing_support;

namespace {

// A small deterministic sequence of numbers, for where the stars are.
struct Lcg {
    std::uint32_t state = 12345;
    std::uint32_t next(std::uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    }
};

host::ScreenPicture mode_13h_picture() {
    host::ScreenPicture p;
    p.width = 320;
    p.height = 200;
    p.pixels.assign(320 * 200, 0);
    p.palette.resize(256);
    for (std::size_t i = 0; i < 256; ++i)
        p.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                        static_cast<std::uint8_t>(i * 7)};
    // The top half a colour ramp, so that neighbouring pixels differ; below it black, with
    // bands of text colours as the writer leaves them.
    for (std::size_t y = 0; y < 100; ++y)
        for (std::size_t x = 0; x < 320; ++x) p.pixels[y * 320 + x] = static_cast<std::uint8_t>(x + 3 * y);
    for (std::size_t y = 120; y < 140; ++y)
        for (std::size_t x = 16; x < 300; x += 3) p.pixels[y * 320 + x] = static_cast<std::uint8_t>(51 + x % 5);
    return p;
}

host::ScreenPicture text_mode_picture() {
    host::ScreenPicture p;
    p.width = 720;
    p.height = 400;
    p.pixels.resize(720 * 400);
    // Characters of a sort, cells 9 pixels wide, on every other row: scaled, a row of the
    // other mode's picture and its repeat fall on rows that differed here. Colour 0 is the
    // other picture's.
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = static_cast<std::uint8_t>(i / 720 % 2 == 1 && i / 9 % 3 == 0 ? 7 : 0);
    p.palette.resize(16);
    for (std::size_t i = 0; i < 16; ++i) p.palette[i] = {static_cast<std::uint8_t>(i * 16), 170, 0};
    p.palette[0] = {0, 255, 0};
    return p;
}

void set_pixel(host::ScreenPicture& p, std::uint32_t x, std::uint32_t y, std::uint8_t colour) {
    p.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + x] = colour;
}

}  // namespace

TEST(Y4mFrames, EachFrameIsTheWholePicturesConversion) {
    using Step = std::function<void(host::ScreenPicture&, int frame, Lcg&)>;
    struct Case {
        const char* what;
        Step step;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](host::ScreenPicture&, int, Lcg&) {}},
        {"stars move",
         [](host::ScreenPicture& p, int, Lcg& rng) {
             for (int s = 0; s < 30; ++s)
                 set_pixel(p, rng.next(320), rng.next(200), static_cast<std::uint8_t>(rng.next(16)));
         }},
        {"the first and last pixel of rows change",
         [](host::ScreenPicture& p, int f, Lcg& rng) {
             set_pixel(p, 0, rng.next(200), static_cast<std::uint8_t>(f));
             set_pixel(p, 319, rng.next(200), static_cast<std::uint8_t>(f + 1));
             set_pixel(p, 318, rng.next(200), static_cast<std::uint8_t>(f + 2));
         }},
        {"one text colour flashes",
         [](host::ScreenPicture& p, int f, Lcg&) {
             p.palette[53] = {static_cast<std::uint8_t>(f * 40), 0, 0};
         }},
        {"a colour no pixel shows changes, then one that one pixel shows",
         [](host::ScreenPicture& p, int f, Lcg&) {
             p.palette[200] = {static_cast<std::uint8_t>(f), 1, 2};
             if (f == 3) set_pixel(p, 100, 170, 201);
             if (f >= 5) p.palette[201] = {static_cast<std::uint8_t>(f * 9), 9, 9};
         }},
        {"a colour changes and changes back",
         [](host::ScreenPicture& p, int f, Lcg&) {
             p.palette[0] = f % 2 == 0 ? host::Rgb{0, 0, 0} : host::Rgb{255, 255, 255};
         }},
        {"a colour changes to another of the same Y'CbCr",
         [](host::ScreenPicture& p, int f, Lcg&) {
             p.palette[53] = {f % 2 == 0 ? std::uint8_t{0} : std::uint8_t{1}, 0, 0};
         }},
        {"the whole palette fades while stars move",
         [](host::ScreenPicture& p, int f, Lcg& rng) {
             for (auto& c : p.palette)
                 for (auto& k : c) k = static_cast<std::uint8_t>(k * 7 / 8);
             if (f % 3 == 0) set_pixel(p, rng.next(320), rng.next(200), 9);
         }},
        {"a few colours change at once, then many, the last of them alone in a row",
         [](host::ScreenPicture& p, int f, Lcg&) {
             if (f == 1) set_pixel(p, 200, 150, 108);
             const int n = f < 5 ? 8 : 9;
             for (int i = 0; i < n; ++i)
                 p.palette[static_cast<std::size_t>(100 + i)] = {static_cast<std::uint8_t>(f * 11 + i), 3, 3};
         }},
        {"text mode and back, a shorter palette, an index past it",
         [](host::ScreenPicture& p, int f, Lcg&) {
             if (f == 2) p = text_mode_picture();
             if (f == 3) set_pixel(p, 719, 399, 1);
             if (f == 4) set_pixel(p, 5, 5, 99);  // past the 16 colours: shown as Y'CbCr 0, 0, 0
             if (f == 5) p.palette[7] = {0, 0, 255};
             if (f == 6) p = mode_13h_picture();
         }},
    };
    const std::vector<host::RecordSize> sizes = {{320, 240}, {960, 720}, {640, 480}, {2560, 1920},
                                                 {328, 246}, {160, 120}, {8, 6}};
    // The buffer each frame goes into: in turn, or out of turn, so that a buffer holding the
    // frame before is converted into while the converter's latest frame falls behind.
    struct Order {
        const char* what;
        std::size_t buffer_count;
        std::vector<std::size_t> buffers;  // empty: in turn
    };
    const std::vector<Order> orders = {{"1 buffer", 1, {}},
                                       {"2 buffers in turn", 2, {}},
                                       {"4 buffers in turn", 4, {}},
                                       {"3 buffers out of turn", 3, {0, 0, 1, 1, 0, 2, 2, 2, 1, 0}}};
    for (const Case& c : cases)
        for (const host::RecordSize size : sizes)
            for (const Order& order : orders) {
                const std::size_t buffer_count = order.buffer_count;
                SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " through " + order.what);
                host::Yuv444Converter converter(size, 6);
                std::vector<std::uint8_t> memory(buffer_count * converter.frame_bytes());
                std::vector<host::YuvBuffer> buffers(buffer_count);
                for (std::size_t i = 0; i < buffer_count; ++i)
                    buffers[i].bytes = memory.data() + i * converter.frame_bytes();
                host::ScreenPicture picture = mode_13h_picture();
                Lcg rng;
                std::vector<std::size_t> column;
                std::vector<std::uint8_t> expected;
                std::vector<host::Yuv444Converter::Span> spans;
                for (int f = 0; f < 10; ++f) {
                    if (f > 0) c.step(picture, f, rng);
                    const auto k = static_cast<std::size_t>(f);
                    host::YuvBuffer& b = buffers[order.buffers.empty() ? k % buffer_count : order.buffers[k]];
                    // What the buffer held, with the runs the converter says it changed
                    // copied over it, is the buffer as converted: so a copy of the frame
                    // before takes the frame by those runs alone.
                    std::vector<std::uint8_t> held(b.bytes + 6, b.bytes + converter.frame_bytes());
                    converter.convert(picture, b);
                    host::to_yuv_frame(picture, size, true, column, expected);
                    ASSERT_EQ(converter.frame_bytes(), 6 + expected.size());
                    const std::vector<std::uint8_t> planes(b.bytes + 6, b.bytes + converter.frame_bytes());
                    ASSERT_TRUE(planes == expected) << "frame " << f;
                    converter.changed_spans(spans);
                    std::size_t end = 0;
                    for (const auto& [at, n] : spans) {
                        ASSERT_TRUE(at >= end && n > 0 && at + n <= held.size()) << "frame " << f << " run at " << at;
                        std::copy_n(planes.begin() + static_cast<std::ptrdiff_t>(at), n,
                                    held.begin() + static_cast<std::ptrdiff_t>(at));
                        end = at + n;
                    }
                    ASSERT_TRUE(held == expected) << "frame " << f << " by its changed runs";
                }
            }
}

namespace {

// The frames of a .y4m file: its header line and each frame's planes.
struct Y4m {
    std::string header;
    std::vector<std::vector<std::uint8_t>> frames;
};

Y4m read_y4m(const fs::path& file, std::size_t frame_bytes) {
    Y4m out;
    std::ifstream in(file, std::ios::binary);
    std::getline(in, out.header);
    for (std::string marker; std::getline(in, marker);) {
        if (marker != "FRAME") {
            ADD_FAILURE() << "not a frame marker: " << marker;
            break;
        }
        out.frames.emplace_back(frame_bytes);
        in.read(reinterpret_cast<char*>(out.frames.back().data()), static_cast<std::streamsize>(frame_bytes));
        if (!in) {
            ADD_FAILURE() << "a short frame " << out.frames.size();
            break;
        }
    }
    return out;
}

}  // namespace

TEST(Y4mFrames, ARecordingShowsTheDumpsIntoAFileOrAFifo) {
    // Music and the flash, the show, the fade-out and the end screen in text mode.
    constexpr const char* keys = "y y 1 9 @10 esc";
    constexpr int frames = 4 + 10 + 63 + 120;
    struct Case {
        const char* what;
        int width, height;
        bool fifo;
        bool one_processor = false;  // the writer falls behind: every frame in flight waits
    };
    std::vector<Case> cases = {
        {"a file, each pixel twice", 640, 480, false},
        {"a file, a size no mode divides", 328, 246, false},
        {"a FIFO", 640, 480, true},
    };
    if (run_command("command -v taskset && taskset -c 0 true").exit_code == 0)
        cases.push_back({"a file, the writer sharing the caller's processor", 320, 240, false, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = temp_dir();
        std::string command = "cd '" + dir.string() + "' && ";
        if (c.fifo) {
            ASSERT_EQ(::mkfifo((dir / "show.y4m").c_str(), 0600), 0);
            command += "{ cat show.y4m > read.y4m & } && ";
        }
        if (c.one_processor) command += "taskset -c 0 ";
        command += "'" STARWRITER_BINARY "' --headless --keys '" + std::string(keys) + "' --record show.y4m" +
                   " --record-size " + std::to_string(c.width) + "x" + std::to_string(c.height) + " --dump-frames d";
        if (c.fifo) command += " && wait";
        const Result r = run_command(command);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const host::RecordSize size{c.width, c.height};
        const auto plane = static_cast<std::size_t>(c.width * c.height);
        const Y4m y4m = read_y4m(dir / (c.fifo ? "read.y4m" : "show.y4m"), 3 * plane);
        EXPECT_EQ(y4m.header, "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) +
                                  " F125875:1796 Ip A1:1 C444");
        ASSERT_EQ(y4m.frames.size(), static_cast<std::size_t>(frames));
        // Every frame is its dump through the same conversion, the first question to the end
        // screen.
        std::vector<std::size_t> column;
        std::vector<std::uint8_t> expected;
        for (int k = 1; k <= frames; ++k) {
            host::to_yuv_frame(read_indexed_png(dump_path(dir / "d", k, "png").string()), size, true, column, expected);
            ASSERT_TRUE(y4m.frames[static_cast<std::size_t>(k - 1)] == expected) << "frame " << k;
        }
        fs::remove_all(dir);
    }
}

// The writer may take disk space ahead of its writes; a finished recording keeps none of it
// past its end: the files take the disk their bytes need, at every size, a run short or long.
TEST(Y4mFrames, AFinishedRecordingTakesOnlyTheDiskItsBytesNeed) {
    struct Case {
        const char* keys;
        const char* size;
    };
    const std::vector<Case> cases = {
        {"y y 1 9 @10 esc", "320x240"},
        {"y y 1 9 @10 esc", "640x480"},
        {"y y 3 2 9 @400 esc", "320x240"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " at " + c.size);
        ScratchDir dir;
        const Result r = run_starwriter(
            "--headless --keys '" + std::string(c.keys) + "' --record show.y4m --record-size " + c.size, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        for (const char* name : {"show.y4m", "show.wav"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
            // The file system's blocks round the size up, by a few blocks at most.
            const auto taken = static_cast<std::uint64_t>(st.st_blocks) * 512;
            EXPECT_LE(taken, static_cast<std::uint64_t>(st.st_size) + (std::uint64_t{1} << 20))
                << name << ": " << st.st_size << " bytes";
        }
    }
}
