// SPDX-License-Identifier: GPL-2.0-or-later
// The show's module as built from assets/song.txt: its ProTracker layout, the rows the show
// relies on (speed and tempo up front, drums on the third channel naming their instrument),
// the level the show's flash takes from the drums, how long it plays in two independent
// players (libxmp and openmpt123), how loud it mixes section by section and voice by voice,
// and the module compiler's faults on bad song texts.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/module.h"
#include "data/protracker.h"
#include "tool_runner.h"

namespace {

using protracker::header_size;
using protracker::pattern_size;
constexpr int drum_channel = 2;  // the third, counted from 0
constexpr int rate = 20000;

int word(std::size_t at) { return data::module_data[at] << 8 | data::module_data[at + 1]; }
int song_length() { return data::module_data[protracker::song_length_offset]; }
int order(int position) { return data::module_data[protracker::order_offset + static_cast<std::size_t>(position)]; }

int pattern_count() {
    int highest = 0;
    for (int i = 0; i < 128; ++i) highest = std::max(highest, order(i));
    return highest + 1;
}

struct Cell {
    int instrument, period, effect, parameter;
};

Cell cell(int pattern, int row, int channel) {
    const std::size_t at = header_size + pattern_size * static_cast<std::size_t>(pattern) +
                           static_cast<std::size_t>(row * 4 + channel) * 4;
    const std::uint8_t* b = data::module_data + at;
    return {(b[0] & 0xF0) | (b[2] >> 4), (b[0] & 0x0F) << 8 | b[1], b[2] & 0x0F, b[3]};
}

// The module at 20 kHz, 8-bit unsigned mono, nearest-neighbour, with ProTracker's quirks
// and libxmp's default mix otherwise (amplification 1, volume 100): one pass of the song,
// up to the moment it starts again. Also libxmp's own idea of the duration, in ms.
struct Render {
    std::vector<std::uint8_t> samples;
    std::vector<int> positions;  // the order position each sample was played at
    int total_time_ms = 0;
};

// `solo`: the one channel left unmuted, or -1 for the whole mix.
Render render_one_loop(int solo = -1) {
    Render r;
    xmp_context ctx = xmp_create_context();
    if (xmp_load_module_from_memory(ctx, data::module_data, data::module_data_size) != 0) {
        xmp_free_context(ctx);
        ADD_FAILURE() << "libxmp does not load the module";
        return r;
    }
    xmp_start_player(ctx, rate, XMP_FORMAT_8BIT | XMP_FORMAT_UNSIGNED | XMP_FORMAT_MONO);
    xmp_set_player(ctx, XMP_PLAYER_INTERP, XMP_INTERP_NEAREST);
    xmp_set_player(ctx, XMP_PLAYER_MODE, XMP_MODE_PROTRACKER);
    if (solo >= 0)
        for (int c = 0; c < 4; ++c) xmp_channel_mute(ctx, c, c == solo ? 0 : 1);
    xmp_frame_info info{};
    while (xmp_play_frame(ctx) == 0) {
        xmp_get_frame_info(ctx, &info);
        if (info.loop_count > 0) break;
        r.total_time_ms = info.total_time;
        const auto* p = static_cast<const std::uint8_t*>(info.buffer);
        r.samples.insert(r.samples.end(), p, p + info.buffer_size);
        r.positions.insert(r.positions.end(), static_cast<std::size_t>(info.buffer_size), info.pos);
        if (r.samples.size() > static_cast<std::size_t>(rate) * 200) break;  // never loops
    }
    xmp_end_player(ctx);
    xmp_release_module(ctx);
    xmp_free_context(ctx);
    return r;
}

// openmpt123's "Duration...: 01:01.439" in seconds, if it says so.
std::optional<double> openmpt_duration(const std::string& info) {
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Duration", 0) != 0) continue;
        std::string value = line.substr(line.find(':') + 1);
        double seconds = 0;
        std::istringstream parts(value);
        std::string part;
        while (std::getline(parts, part, ':')) seconds = seconds * 60 + std::stod(part);
        return seconds;
    }
    return std::nullopt;
}

TEST(Module, IsASmallFourChannelProTrackerModule) {
    ASSERT_GE(data::module_data_size, header_size);
    EXPECT_LT(data::module_data_size, 16384);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data::module_data) + protracker::signature_offset, 4), "M.K.");
    EXPECT_EQ(data::module_data[protracker::restart_offset], protracker::restart_byte) << "restart byte";
    ASSERT_GE(song_length(), 1);
    ASSERT_LE(song_length(), 128);

    std::size_t sample_bytes = 0;
    int non_empty = 0;
    for (int i = 0; i < 31; ++i) {
        SCOPED_TRACE("instrument " + std::to_string(i + 1));
        const std::size_t at = 20 + 30 * static_cast<std::size_t>(i);
        const int length = word(at + 22), loop_start = word(at + 26), loop_length = word(at + 28);
        EXPECT_EQ(data::module_data[at + 24], 0) << "finetune";
        EXPECT_LE(data::module_data[at + 25], 64) << "volume";
        EXPECT_GE(loop_length, 1);
        if (length == 0) continue;
        ++non_empty;
        EXPECT_LE(loop_start + loop_length, length);
        sample_bytes += 2 * static_cast<std::size_t>(length);
    }
    EXPECT_GE(non_empty, 6) << "bass, lead, chords, kick, snare, hihat";
    // Nothing between the patterns and the samples, nothing after them.
    EXPECT_EQ(data::module_data_size,
              header_size + pattern_size * static_cast<std::size_t>(pattern_count()) + sample_bytes);
    // A one-shot's first word is what ProTracker repeats after the sample: it must be silent.
    std::size_t offset = header_size + pattern_size * static_cast<std::size_t>(pattern_count());
    for (int i = 0; i < 31; ++i) {
        const std::size_t at = 20 + 30 * static_cast<std::size_t>(i);
        const int length = word(at + 22);
        if (length > 0 && word(at + 26) == 0 && word(at + 28) == 1) {
            EXPECT_EQ(data::module_data[offset], 0) << "one-shot instrument " << i + 1;
            EXPECT_EQ(data::module_data[offset + 1], 0) << "one-shot instrument " << i + 1;
        }
        offset += 2 * static_cast<std::size_t>(length);
    }
}

TEST(Module, RowsTheShowReliesOn) {
    // Speed and tempo are set on the first row played.
    bool speed = false, tempo = false;
    for (int c = 0; c < 4; ++c) {
        const Cell x = cell(order(0), 0, c);
        if (x.effect != 0xF || x.parameter == 0) continue;
        (x.parameter < 0x20 ? speed : tempo) = true;
    }
    EXPECT_TRUE(speed) << "no Fxx below 20 on row 0 of the first pattern";
    EXPECT_TRUE(tempo) << "no Fxx from 20 on row 0 of the first pattern";

    for (int p = 0; p < pattern_count(); ++p)
        for (int bar = 0; bar < 4; ++bar) {
            int hits = 0;
            for (int row = bar * 16; row < bar * 16 + 16; ++row) {
                SCOPED_TRACE("pattern " + std::to_string(p) + " row " + std::to_string(row));
                for (int c = 0; c < 4; ++c) {
                    const Cell x = cell(p, row, c);
                    // A random vibrato or tremolo waveform would make every run sound different.
                    if (x.effect == 0xE && ((x.parameter >> 4) == 4 || (x.parameter >> 4) == 7)) {
                        EXPECT_NE(x.parameter & 3, 3) << "random waveform";
                    }
                    EXPECT_FALSE(x.effect == 0xF && x.parameter == 0) << "F00 stops the song";
                }
                // The flash follows the third channel's level, which only an instrument
                // number (its volume, or a Cxx beside it) raises.
                const Cell drum = cell(p, row, drum_channel);
                if (drum.period == 0) continue;
                EXPECT_NE(drum.instrument, 0) << "a drum hit without its instrument";
                const int volume = drum.instrument
                                       ? data::module_data[20 + 30 * static_cast<std::size_t>(drum.instrument - 1) + 25]
                                       : 0;
                if (volume > 0 && !(drum.effect == 0xC && drum.parameter == 0)) ++hits;
            }
            EXPECT_GE(hits, 2) << "pattern " << p << " bar " << bar + 1 << ": the flash needs the beat";
        }
}

// The show lights the glyph backgrounds in yellow of the third channel's VU level, which the
// player sets at each row from the instrument named there (its volume) or a Cxx, and lowers
// by 2 every tick. Played the way the show plays it, two times through, that level stays at
// 40 or below: a warm yellow, never the full (63, 63, 0).
TEST(Module, FlashFromTheDrumsStaysAtForty) {
    xmp_context ctx = xmp_create_context();
    ASSERT_EQ(xmp_load_module_from_memory(ctx, data::module_data, data::module_data_size), 0);
    xmp_start_player(ctx, rate, XMP_FORMAT_8BIT | XMP_FORMAT_UNSIGNED | XMP_FORMAT_MONO);
    xmp_set_player(ctx, XMP_PLAYER_MODE, XMP_MODE_PROTRACKER);
    int level = 0, highest = 0, rises = 0;
    long ticks = 0;
    xmp_frame_info info{};
    while (xmp_play_frame(ctx) == 0 && ticks < 200L * 50) {
        xmp_get_frame_info(ctx, &info);
        if (info.loop_count >= 2) break;
        ++ticks;
        level = std::max(level - 2, 0);
        if (info.frame == 0) {
            const Cell x = cell(order(info.pos), info.row, drum_channel);
            const int before = level;
            if (x.instrument != 0)
                level = std::min<int>(data::module_data[20 + 30 * static_cast<std::size_t>(x.instrument - 1) + 25], 64);
            if (x.effect == 0xC) level = std::min(x.parameter, 64);
            if (level > before) ++rises;
        }
        highest = std::max(highest, level);
    }
    xmp_end_player(ctx);
    xmp_release_module(ctx);
    xmp_free_context(ctx);
    EXPECT_EQ(info.loop_count, 2) << "the song did not play through twice";
    EXPECT_LE(highest, 40) << "the flash is brighter than a yellow of (40, 40, 0)";
    EXPECT_GE(highest, 32) << "the drums hardly light the flash";
    EXPECT_GT(rises, 200) << "the flash must keep time with the beat";
}

TEST(Module, PlaysThirtyToNinetySecondsAlikeInLibxmpAndOpenmpt) {
    const Render r = render_one_loop();
    const double libxmp_seconds = r.total_time_ms / 1000.0;
    const double played = static_cast<double>(r.samples.size()) / rate;
    EXPECT_GE(libxmp_seconds, 30.0);
    EXPECT_LE(libxmp_seconds, 90.0);
    // libxmp reaches the restart when its scan said it would: the song really loops.
    EXPECT_NEAR(played, libxmp_seconds, 0.05);

    // One tick of slack for each tempo set along the way (at the slowest tempo used).
    int tempo_sets = 0, slowest = 255;
    for (int i = 0; i < song_length(); ++i)
        for (int row = 0; row < 64; ++row)
            for (int c = 0; c < 4; ++c) {
                const Cell x = cell(order(i), row, c);
                if (x.effect == 0xF && x.parameter >= 0x20) {
                    ++tempo_sets;
                    slowest = std::min(slowest, x.parameter);
                }
            }
    const double tolerance = std::max(tempo_sets, 1) * 2.5 / slowest;

    if (tool_runner::run("command -v openmpt123").exit_code != 0) GTEST_SKIP() << "openmpt123 is not installed";
    const tool_runner::ScratchDir dir;
    const auto path =
        dir.write("song.mod", std::string(reinterpret_cast<const char*>(data::module_data), data::module_data_size));
    const auto [code, info] = tool_runner::run("openmpt123 --info " + tool_runner::quoted(path.string()));
    ASSERT_EQ(code, 0) << info;
    EXPECT_NE(info.find("M.K."), std::string::npos) << info;
    const auto openmpt_seconds = openmpt_duration(info);
    ASSERT_TRUE(openmpt_seconds) << info;
    EXPECT_GE(*openmpt_seconds, 30.0);
    EXPECT_LE(*openmpt_seconds, 90.0);
    EXPECT_NEAR(*openmpt_seconds, libxmp_seconds, tolerance);
}

TEST(Module, MixesLoudWithoutClippingOrGaps) {
    const Render r = render_one_loop();
    ASSERT_FALSE(r.samples.empty());
    int peak = 0;
    long at_rails = 0;
    for (std::uint8_t v : r.samples) {
        peak = std::max(peak, std::abs(v - 128));
        if (v == 0 || v == 255) ++at_rails;
    }
    // Each channel mixes to a quarter of full scale at volume 64; the drum channel stays at 40
    // (the flash), so the four together reach 0.9 of full scale at the very most.
    EXPECT_GT(peak, 85) << "the loudest passage stays under two thirds of full scale";
    EXPECT_EQ(at_rails, 0) << "samples at the ends of the 8-bit range: the mix clips";
    // No second of the song falls quiet.
    for (std::size_t s = 0; s + rate <= r.samples.size(); s += rate) {
        int second_peak = 0;
        for (std::size_t i = s; i < s + rate; ++i) second_peak = std::max(second_peak, std::abs(r.samples[i] - 128));
        EXPECT_GE(second_peak, 32) << "second " << s / rate;
    }
}

// RMS in dB of full scale (a full-scale square wave is 0 dB), over the samples played at
// one order position, or all of them for -1.
double rms_db(const Render& r, int position = -1) {
    double sum = 0;
    long n = 0;
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
        if (position >= 0 && r.positions[i] != position) continue;
        const double v = (r.samples[i] - 128) / 128.0;
        sum += v * v;
        ++n;
    }
    return n == 0 || sum == 0 ? -200.0 : 10 * std::log10(sum / static_cast<double>(n));
}

// The song's shape as a listener hears it: the breakdown is a real drop, the chorus lifts
// above the theme, and the drums (the flash's channel, held to level 40) get their weight
// from their samples, so that the beat sits level with the bass rather than under it.
TEST(Module, SectionsContrastAndTheDrumsSitWithTheBass) {
    // Positions of the order list in assets/song.txt.
    constexpr int theme = 1, chorus = 3, drop = 5;
    const Render mix = render_one_loop();
    ASSERT_FALSE(mix.samples.empty());
    const double theme_db = rms_db(mix, theme), chorus_db = rms_db(mix, chorus), drop_db = rms_db(mix, drop);
    EXPECT_GE(chorus_db - theme_db, 1.5) << "theme " << theme_db << " dB, chorus " << chorus_db << " dB";
    EXPECT_GE(theme_db - drop_db, 2.5) << "theme " << theme_db << " dB, breakdown " << drop_db << " dB";
    EXPECT_GE(chorus_db - drop_db, 4.5) << "chorus " << chorus_db << " dB, breakdown " << drop_db << " dB";

    const double bass_db = rms_db(render_one_loop(0));
    const double drums_db = rms_db(render_one_loop(drum_channel));
    EXPECT_NEAR(drums_db, bass_db, 1.5) << "drums alone " << drums_db << " dB, bass alone " << bass_db << " dB";
}

// A small song the compiler accepts: one pattern at the slowest speed lasts 39.7 s.
std::vector<std::string> valid_song() {
    std::vector<std::string> lines = {
        "title \"test\"",                                                               // 1
        "speed 31",                                                                     // 2
        "tempo 125",                                                                    // 3
        "instrument 01 \"bass\" volume=40 saw cycle=64 cycles=2 loop=1 cutoff=1..0.5",  // 4
        "instrument 02 \"kick\" volume=40 kick tune=C-2 length=200",                    // 5
        "order 00",                                                                     // 6
        "pattern 00",                                                                   // 7
        "00 | A-1 01 F7D | --- .. F1F | C-2 02 ... | --- .. ...",                       // 8
    };
    for (int row = 1; row < 64; ++row)  // lines 9..71: row r on line 8 + r
        lines.push_back((row < 10 ? "0" : "") + std::to_string(row) +
                        " | C-2 01 ... | --- .. ... | C-2 02 C20 | --- .. ...");
    return lines;
}

TEST(ModuleCompiler, RejectsBadSongsAtTheirLine) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> edits;  // line (1-based) and its new text, "" drops it
        int line;                                        // 0: accepted
        const char* message;
    };
    const std::vector<Case> cases = {
        {"the fixture itself", {}, 0, ""},
        {"unknown note", {{12, "04 | H-2 01 ... | --- .. ... | C-2 02 ... | --- .. ..."}}, 12, "unknown note 'H-2'"},
        {"note above B-3", {{12, "04 | C-4 01 ... | --- .. ... | C-2 02 ... | --- .. ..."}}, 12, "unknown note 'C-4'"},
        {"effect not hex", {{13, "05 | --- .. G12 | --- .. ... | C-2 02 ... | --- .. ..."}}, 13, "bad effect 'G12'"},
        {"random vibrato waveform",
         {{13, "05 | --- .. E43 | --- .. ... | C-2 02 ... | --- .. ..."}},
         13,
         "bad effect E43"},
        {"row missing", {{71, ""}}, 7, "has 63 rows"},
        {"row out of turn",
         {{20, "13 | --- .. ... | --- .. ... | --- .. ... | --- .. ..."}},
         20,
         "row 13 where row 12"},
        {"three cells", {{20, "12 | --- .. ... | --- .. ... | --- .. ..."}}, 20, "found 3 cells"},
        {"unknown instrument",
         {{30, "22 | A-1 07 ... | --- .. ... | C-2 02 ... | --- .. ..."}},
         30,
         "unknown instrument 07"},
        {"drum hit without instrument",
         {{30, "22 | --- .. ... | --- .. ... | C-2 .. ... | --- .. ..."}},
         30,
         "channel 3: a drum hit must name"},
        {"order names a missing pattern", {{6, "order 00 01"}}, 6, "pattern 01, which is not defined"},
        {"no tempo on the first row",
         {{8, "00 | A-1 01 ... | --- .. F1F | C-2 02 ... | --- .. ..."}},
         8,
         "must set the speed"},
        {"first row against the header", {{2, "speed 30"}}, 8, "header says speed 30"},
        {"too short",
         {{2, "speed 6"}, {8, "00 | A-1 01 F7D | --- .. F06 | C-2 02 ... | --- .. ..."}},
         6,
         "lasts 7.68 s"},
        {"odd cycle", {{4, "instrument 01 \"bass\" volume=40 saw cycle=63"}}, 4, "cycle must be even"},
        {"misspelt parameter",
         {{5, "instrument 02 \"kick\" volume=40 kick tune=C-2 length=200 dacey=5"}},
         5,
         "unknown parameter 'dacey'"},
        {"jump past the order list",
         {{40, "32 | --- .. B01 | --- .. ... | C-2 02 ... | --- .. ..."}},
         40,
         "B01 jumps past the end"},
        // The flash follows channel 3's level, which stays at 40.
        {"loud drum instrument",
         {{5, "instrument 02 \"kick\" volume=41 kick tune=C-2 length=200"}},
         8,
         "instrument 02 has volume 41, above the drum channel's 40"},
        {"loud drum Cxx", {{12, "04 | C-2 01 ... | --- .. ... | C-2 02 C29 | --- .. ..."}}, 12, "C29 sets level 41"},
        {"drums at 40 with C28", {{12, "04 | C-2 01 ... | --- .. ... | C-2 02 C28 | --- .. ..."}}, 0, ""},
        // Effects that play as nothing. Channel 2 never plays a note; at speed 31 a row
        // has 30 ticks of slide.
        {"tone portamento on a silent channel",
         {{13, "05 | C-2 01 ... | --- .. 342 | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 2: 342 is a tone portamento with no note to slide to"},
        {"tone portamento with no target",
         {{13, "05 | C-2 01 ... | --- .. ... | C-2 02 C20 | A-1 01 ..."},
          {14, "06 | C-2 01 ... | --- .. ... | C-2 02 C20 | --- .. 305"}},
         14,
         "channel 4: 305 is a tone portamento with no note to slide to"},
        {"slide to its note",
         {{13, "05 | C-2 01 ... | --- .. ... | C-2 02 C20 | A-1 01 ..."},
          {14, "06 | C-2 01 ... | --- .. ... | C-2 02 C20 | C-2 .. 302"},
          {15, "07 | C-2 01 ... | --- .. ... | C-2 02 C20 | --- .. 300"}},
         0,
         ""},
        {"slide past its note",
         {{13, "05 | C-2 01 ... | --- .. ... | C-2 02 C20 | A-1 01 ..."},
          {14, "06 | C-2 01 ... | --- .. ... | C-2 02 C20 | C-2 .. 310"},
          {15, "07 | C-2 01 ... | --- .. ... | C-2 02 C20 | --- .. 310"}},
         15,
         "channel 4: 310 is a tone portamento with no note to slide to"},
        {"slide to the note playing",
         {{13, "05 | C-2 01 305 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 1: 305 slides to the note that is already playing"},
        {"portamento up by nothing",
         {{13, "05 | C-2 01 100 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 1: 100 slides by nothing"},
        {"volume slide by nothing",
         {{13, "05 | C-2 01 A00 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 1: A00 slides the volume by nothing"},
        {"fine slide by nothing",
         {{13, "05 | C-2 01 E20 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 1: E20 is a fine slide by nothing"},
        {"vibrato with no depth",
         {{13, "05 | C-2 01 440 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "channel 1: 440 is a vibrato with no depth"},
        {"vibrato depth remembered",
         {{13, "05 | C-2 01 443 | --- .. ... | C-2 02 C20 | --- .. ..."},
          {14, "06 | --- .. 440 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         0,
         ""},
        {"pattern delay of nothing",
         {{13, "05 | C-2 01 EE0 | --- .. ... | C-2 02 C20 | --- .. ..."}},
         13,
         "EE0 delays the pattern by 0 rows"},
    };
    const std::string tool = STARWRITER_BINARY_DIR "/tools/module/module_compiler";
    const tool_runner::ScratchDir dir;
    const auto out_path = dir / "module.cpp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = valid_song();
        for (const auto& [line, text] : c.edits) lines[static_cast<std::size_t>(line - 1)] = text;
        const auto song_path = dir.write_lines("song.txt", lines);
        const auto [code, output] = tool_runner::run_tool(tool, {song_path.string(), "-o", out_path.string()});
        if (c.line == 0) {
            EXPECT_EQ(code, 0) << output;
            continue;
        }
        EXPECT_EQ(code, 1) << output;
        const std::string where = song_path.string() + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(output.rfind(where, 0), 0u) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
