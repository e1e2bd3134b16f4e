// SPDX-License-Identifier: GPL-2.0-or-later
// The WAV files read back whole, as a strict reader reads them: every header field, the
// chunk sizes against the file's size and the pad byte of an odd data chunk. Written
// directly and by the program's --wav.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/wav_writer.h"
#include "program.h"

using namespace testing_support;

namespace {

struct Wav {
    std::uint32_t rate_hz = 0;
    std::vector<std::uint8_t> samples;
};

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint32_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Reads a file that must be exactly RIFF WAVE, a 16-byte PCM "fmt " chunk for 8-bit mono,
// then the "data" chunk and nothing after it but its pad byte. Fails the test on any field.
Wav read_strictly(const fs::path& file) {
    const std::string b = file_bytes(file);
    Wav w;
    EXPECT_GE(b.size(), 44u) << file;
    if (b.size() < 44) return w;
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(b, 4), b.size() - 8) << "RIFF chunk size";
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    EXPECT_EQ(b.substr(12, 4), "fmt ");
    EXPECT_EQ(u32(b, 16), 16u) << "fmt chunk size";
    EXPECT_EQ(u16(b, 20), 1u) << "format: PCM";
    EXPECT_EQ(u16(b, 22), 1u) << "channels";
    w.rate_hz = u32(b, 24);
    EXPECT_EQ(u32(b, 28), w.rate_hz) << "bytes a second: rate x channels x 1 byte";
    EXPECT_EQ(u16(b, 32), 1u) << "block align";
    EXPECT_EQ(u16(b, 34), 8u) << "bits a sample";
    EXPECT_EQ(b.substr(36, 4), "data");
    const std::uint32_t data = u32(b, 40);
    EXPECT_EQ(44u + data + (data & 1u), b.size()) << "data chunk size " << data << " against the file";
    if (44u + data > b.size()) return w;
    if (data & 1u) {
        EXPECT_EQ(static_cast<unsigned char>(b.back()), 0x80) << "pad byte: silence";
    }
    w.samples.assign(b.begin() + 44, b.begin() + 44 + data);
    return w;
}

}  // namespace

TEST(WavHeader, WriterFilesReadBackStrictly) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> samples;
        std::uint32_t rate_hz, rate_set_later_hz;
    };
    const Case cases[] = {
        {"no samples", {}, 8008, 0},
        {"an odd count takes a pad byte", {0x10, 0x90, 0xFF}, 19886, 0},
        {"an even count", {1, 2, 3, 4}, 4004, 0},
        {"the rate set before the first sample", {7, 8, 9}, 15909, 5996},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "a.wav";
        {
            host::WavWriter w(file.string(), c.rate_hz);
            if (c.rate_set_later_hz != 0) w.set_rate(c.rate_set_later_hz);
            // In two writes, as the audio comes in pieces.
            const std::size_t half = c.samples.size() / 2;
            w.write(c.samples.data(), half);
            w.write(c.samples.data() + half, c.samples.size() - half);
            w.finish();  // an unfinished file is removed, never left half written
        }
        const Wav got = read_strictly(file);
        EXPECT_EQ(got.rate_hz, c.rate_set_later_hz != 0 ? c.rate_set_later_hz : c.rate_hz);
        EXPECT_EQ(got.samples, c.samples);
    }
}

// What the program writes: with music at the menu's rate; with music off a valid file of no
// samples.
TEST(WavHeader, ProgramFilesReadBackStrictly) {
    struct Case {
        const char* keys;
        std::uint32_t rate_hz;
        bool sound;
    };
    const Case cases[] = {
        {"y y 3 2 9 @101 esc", 19886, true}, {"y y 1 1 @30 esc", 4004, true}, {"n n @5 esc", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const ScratchDir dir;
        const Result r =
            run_starwriter(std::vector<std::string>{"--headless", "--keys", c.keys, "--wav", "a.wav"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const Wav got = read_strictly(dir / "a.wav");
        if (!c.sound) {
            EXPECT_TRUE(got.samples.empty());
            continue;
        }
        EXPECT_EQ(got.rate_hz, c.rate_hz);
        EXPECT_FALSE(got.samples.empty());
        bool heard = false;
        for (std::uint8_t s : got.samples) heard |= s != 0x80;
        EXPECT_TRUE(heard) << "the file holds only silence";
    }
}
