// SPDX-License-Identifier: GPL-2.0-or-later
// module_report: how the song sounds, in figures. Compiles the song text as the build does,
// plays the module with libxmp the way the show does (20 kHz, 8-bit mono, nearest sample,
// ProTracker rules), once with all four channels and once with each channel alone, and
// prints the peak and RMS of every position of the order list and of every channel, the
// samples at the ends of the 8-bit range, and each channel's highest VU level (the third
// channel's is the show's flash).
//
//   module_report SONG.txt [--wav PREFIX]
//
// --wav writes PREFIX-mix.wav and PREFIX-ch1.wav .. PREFIX-ch4.wav (one pass of the song)
// for listening and spectrograms. Levels are in dB of full scale, a full-scale square
// wave being 0 dB RMS.
#include <xmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "asset_text.h"
#include "song.h"
#include "song_tool.h"

namespace {

constexpr int rate = 20000;
constexpr int channels = protracker::channels;

struct Take {
    std::vector<std::uint8_t> samples;
    std::vector<int> position;            // of each sample
    std::array<int, channels> vu_peak{};  // the highest VU level of each channel
};

// The show's VU rule at a row: a cell naming an instrument sets its channel's level to the
// instrument's volume, a Cxx on it to xx (both at most 64).
void read_row_levels(const std::vector<std::uint8_t>& module, int position, int row, std::array<int, channels>& level) {
    using namespace protracker;
    const std::size_t pattern = module[order_offset + static_cast<std::size_t>(position)];
    for (std::size_t c = 0; c < level.size(); ++c) {
        const std::size_t at =
            header_size + pattern_size * pattern + (static_cast<std::size_t>(row) * channels + c) * 4;
        const std::size_t instrument = (module[at] & 0xF0u) | (module[at + 2] >> 4u);
        if (instrument != 0)
            level[c] = std::min<int>(module[title_size + instrument_record_size * (instrument - 1) + 25], 64);
        if ((module[at + 2] & 0x0F) == 0xC) level[c] = std::min<int>(module[at + 3], 64);
    }
}

// One pass of the song, up to the moment it starts again; `solo` -1 for all channels.
Take play(const std::vector<std::uint8_t>& module, int solo) {
    Take take;
    xmp_context ctx = xmp_create_context();
    if (xmp_load_module_from_memory(ctx, module.data(), static_cast<long>(module.size())) != 0) {
        xmp_free_context(ctx);
        throw std::runtime_error("libxmp does not load the module");
    }
    xmp_start_player(ctx, rate, XMP_FORMAT_8BIT | XMP_FORMAT_UNSIGNED | XMP_FORMAT_MONO);
    xmp_set_player(ctx, XMP_PLAYER_INTERP, XMP_INTERP_NEAREST);
    xmp_set_player(ctx, XMP_PLAYER_MODE, XMP_MODE_PROTRACKER);
    if (solo >= 0)
        for (int c = 0; c < channels; ++c) xmp_channel_mute(ctx, c, c == solo ? 0 : 1);
    std::array<int, channels> level{};
    xmp_frame_info info{};
    while (xmp_play_frame(ctx) == 0) {
        xmp_get_frame_info(ctx, &info);
        if (info.loop_count > 0) break;
        for (int& l : level) l = std::max(l - 2, 0);  // every tick
        if (info.frame == 0) read_row_levels(module, info.pos, info.row, level);
        for (std::size_t c = 0; c < level.size(); ++c) take.vu_peak[c] = std::max(take.vu_peak[c], level[c]);
        const auto* p = static_cast<const std::uint8_t*>(info.buffer);
        take.samples.insert(take.samples.end(), p, p + info.buffer_size);
        take.position.insert(take.position.end(), static_cast<std::size_t>(info.buffer_size), info.pos);
        if (take.samples.size() > static_cast<std::size_t>(rate) * 200) break;
    }
    xmp_end_player(ctx);
    xmp_release_module(ctx);
    xmp_free_context(ctx);
    return take;
}

struct Level {
    double peak_db = -INFINITY, rms_db = -INFINITY;
    long rails = 0;
};

Level measure(const Take& t, int position) {
    double sum = 0;
    long n = 0;
    int peak = 0;
    Level l;
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
        if (position >= 0 && t.position[i] != position) continue;
        const int v = t.samples[i] - 128;
        sum += static_cast<double>(v * v);
        peak = std::max(peak, std::abs(v));
        if (t.samples[i] == 0 || t.samples[i] == 255) ++l.rails;
        ++n;
    }
    if (n == 0) return l;
    if (peak > 0) l.peak_db = 20 * std::log10(peak / 128.0);
    if (sum > 0) l.rms_db = 10 * std::log10(sum / static_cast<double>(n) / (128.0 * 128.0));
    return l;
}

std::string db(double v) {
    if (!std::isfinite(v)) return "   -inf";
    char s[16];
    std::snprintf(s, sizeof s, "%7.1f", v);
    return s;
}

void write_wav(const std::string& path, const std::vector<std::uint8_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v));
        out.put(static_cast<char>(v >> 8));
    };
    const auto size = static_cast<std::uint32_t>(samples.size());
    out << "RIFF";
    u32(36 + size);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate);
    u16(1);
    u16(8);
    out << "data";
    u32(size);
    out.write(reinterpret_cast<const char*>(samples.data()), size);
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string wav_prefix;
    return song::run_song_tool(
        argc, argv, "module_report", "module_report SONG.txt [--wav PREFIX]", {{"--wav", &wav_prefix}},
        [&](const std::string&, song::Prepared& prepared) {
            song::Song& s = prepared.song;
            const std::vector<song::Sample>& samples = prepared.samples;
            const song::Timing& timing = prepared.timing;
            const std::vector<std::uint8_t> module = song::build_module(s, samples);

            const Take mix = play(module, -1);
            std::vector<Take> solo;
            for (int c = 0; c < channels; ++c) solo.push_back(play(module, c));

            std::printf("\"%s\": %zu bytes, %zu patterns, %zu positions, %.2f s (%ld rows); libxmp plays %.2f s\n",
                        s.title.c_str(), module.size(), s.patterns.size(), s.order.size(), timing.seconds, timing.rows,
                        static_cast<double>(mix.samples.size()) / rate);
            std::printf("\nposition  start s   mix peak   mix RMS |  solo RMS: ch1    ch2    ch3    ch4  | section\n");
            double start = 0;
            for (std::size_t p = 0; p < s.order.size(); ++p) {
                const Level m = measure(mix, static_cast<int>(p));
                std::printf("%2zu (p%02d) %7.2f  %s  %s  |      ", p, s.order[p], start, db(m.peak_db).c_str(),
                            db(m.rms_db).c_str());
                for (const Take& t : solo) std::printf("%s", db(measure(t, static_cast<int>(p)).rms_db).c_str());
                std::printf("  | %s\n", s.patterns[static_cast<std::size_t>(s.order[p])].title.c_str());
                start +=
                    static_cast<double>(std::count(mix.position.begin(), mix.position.end(), static_cast<int>(p))) /
                    rate;
            }
            const Level all = measure(mix, -1);
            std::printf("\nwhole loop: peak %s dBFS, RMS %s dBFS, %ld samples at the ends of the 8-bit range\n",
                        db(all.peak_db).c_str(), db(all.rms_db).c_str(), all.rails);
            for (int c = 0; c < channels; ++c) {
                const Level l = measure(solo[static_cast<std::size_t>(c)], -1);
                std::printf("channel %d alone: peak %s dBFS, RMS %s dBFS, highest VU level %d%s\n", c + 1,
                            db(l.peak_db).c_str(), db(l.rms_db).c_str(), mix.vu_peak[static_cast<std::size_t>(c)],
                            c == 2 ? " (the show's flash)" : "");
            }
            if (!wav_prefix.empty()) {
                write_wav(wav_prefix + "-mix.wav", mix.samples);
                for (int c = 0; c < channels; ++c)
                    write_wav(wav_prefix + "-ch" + std::to_string(c + 1) + ".wav",
                              solo[static_cast<std::size_t>(c)].samples);
            }
        });
}
