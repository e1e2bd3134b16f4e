// SPDX-License-Identifier: GPL-2.0-or-later
// Our own module player core against the native player (libxmp underneath), on the show's
// tune and on small modules built here: the VU levels the same sample for sample, the sound
// close (the two mixers step and round differently), the master volume heard at the same
// moments; and what it does with bytes that are not a module.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/scratch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "data/module.h"
#include "fixture_module.h"
#include "host_double.h"
#include "sound/modplayer/modplayer.h"
#include "sound/player.h"

namespace {

// This test program's own directory: the test cases run as processes side by side.
const std::string& scratch_dir() {
    static const std::string dir = testing_support::make_scratch_dir("starwriter-modplayer-test").string();
    return dir;
}

namespace mp = sound::modplayer;

// --- Fixture modules --------------------------------------------------------------------

using fixture::Cell;
using fixture::Row;

constexpr std::uint16_t c2 = 428, e2 = 339, g2 = 285, c3 = 214, c1 = 856, a1 = 508;

struct Song {
    std::vector<std::uint8_t> volumes{64, 48};               // instrument 1: a ramp cycle, 2: a square, both looped
    std::vector<std::vector<std::pair<int, Row>>> patterns;  // rows not listed are empty
    std::vector<std::uint8_t> order{0};
    std::uint8_t restart = 0x7F;
    bool one_shot_second = false;  // instrument 2 plays once instead of looping
};

std::vector<std::uint8_t> build(const Song& song) {
    constexpr std::size_t sample_bytes = 64;
    fixture::Module m;
    m.title = "modplayer test";
    m.patterns = song.patterns;
    m.order = song.order;
    m.restart = song.restart;
    for (std::size_t s = 0; s < song.volumes.size(); ++s) {
        fixture::Instrument ins{song.volumes[s], {}, !(s == 1 && song.one_shot_second)};
        for (std::size_t i = 0; i < sample_bytes; ++i)
            ins.sample.push_back(s % 2 == 0 ? static_cast<std::uint8_t>(i * 4 - 128)
                                            : static_cast<std::uint8_t>(i < sample_bytes / 2 ? 90 : -90));
        m.instruments.push_back(std::move(ins));
    }
    return fixture::build(m);
}

std::vector<std::uint8_t> show_tune() { return {data::module_data, data::module_data + data::module_data_size}; }

// --- Both players side by side --------------------------------------------------------------

struct MasterChange {
    std::size_t at;  // sample at which the intro writes master_volume
    std::uint16_t volume;
};

struct Comparison {
    std::size_t samples = 0;
    std::size_t vu_mismatch = SIZE_MAX;  // first sample after which the levels differed
    std::array<std::uint16_t, 4> ours{}, theirs{};
    double rms = 0, correlation = 0;
    int largest = 0;
    bool ours_silent = true;
};

std::string print(const Comparison& c) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%zu samples: RMS difference %.2f LSB, correlation %.4f, largest %d", c.samples,
                  c.rms, c.correlation, c.largest);
    return buf;
}

// Plays `bytes` in both players at the rate `divisor` makes, one sample per render call as a
// timer interrupt would, for `count` samples (0: one whole pass of the song, up to the moment
// ours starts it again).
Comparison compare(const std::vector<std::uint8_t>& bytes, std::uint16_t divisor, std::size_t count,
                   const std::vector<MasterChange>& changes = {}) {
    Comparison out;
    testing_support::HostDouble host;
    testing_support::HostInstalled installed(host);
    host.add_file("fixture.mod", bytes);
    sound::player_reset();
    sound::player_set_output_delay(0);
    sound::rate_divisor = divisor;
    sound::device_number = 1;
    sound::player_setup_device();
    EXPECT_TRUE(sound::player_load_module("fixture.mod"));
    sound::player_start();
    EXPECT_TRUE(sound::player_playing());

    static mp::Player ours;
    EXPECT_TRUE(mp::load(ours, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    ours.master_volume = 64;  // the caller's variable: a load or start leaves it
    mp::start(ours, mp::rate_for_divisor(divisor));
    EXPECT_EQ(ours.rate_hz, sound::player_rate_hz());

    double sum_a = 0, sum_b = 0, sum_aa = 0, sum_bb = 0, sum_ab = 0, sum_dd = 0;
    bool left_start = false;
    std::size_t next_change = 0;
    for (std::size_t i = 0; count == 0 || i < count; ++i) {
        if (count == 0) {
            const bool at_start = ours.replay.position == 0 && ours.replay.row == 0 && ours.replay.tick == 0 &&
                                  ours.replay.tick_samples_left == 0;
            if (left_start && at_start) break;
            left_start = left_start || !at_start;
            if (i > 40'000'000) break;
        }
        if (next_change < changes.size() && changes[next_change].at == i) {
            sound::master_volume = changes[next_change].volume;
            ours.master_volume = changes[next_change].volume;
            ++next_change;
        }
        std::uint8_t a = 0, b = 0;
        mp::render(ours, &a, 1);
        sound::player_render(&b, 1);
        if (out.vu_mismatch == SIZE_MAX) {
            for (int c = 0; c < 4; ++c) {
                out.ours[static_cast<std::size_t>(c)] = ours.vu_level[c];
                out.theirs[static_cast<std::size_t>(c)] = sound::vu_level[static_cast<std::size_t>(c)];
            }
            if (out.ours != out.theirs) out.vu_mismatch = i;
        }
        const double x = a - 128.0, y = b - 128.0;
        sum_a += x, sum_b += y, sum_aa += x * x, sum_bb += y * y, sum_ab += x * y, sum_dd += (x - y) * (x - y);
        out.largest = std::max(out.largest, std::abs(a - b));
        out.ours_silent = out.ours_silent && a == 128;
        ++out.samples;
    }
    sound::player_stop();
    sound::player_free_module();

    const double n = static_cast<double>(out.samples);
    out.rms = std::sqrt(sum_dd / n);
    const double var_a = sum_aa / n - (sum_a / n) * (sum_a / n), var_b = sum_bb / n - (sum_b / n) * (sum_b / n);
    out.correlation = var_a > 0 && var_b > 0 ? (sum_ab / n - sum_a / n * sum_b / n) / std::sqrt(var_a * var_b) : 0;
    return out;
}

// --- The show's tune ----------------------------------------------------------------------------

TEST(ModPlayer, PlaysTheShowsTuneLikeTheNativePlayer) {
    struct Case {
        std::uint16_t divisor;
        double max_rms;
        double min_correlation;
        std::vector<MasterChange> changes;
    };
    // Measured: 8,008 Hz RMS 7.0 LSB, correlation 0.935, largest 61; 19,886 Hz RMS 5.6 LSB,
    // correlation 0.959, largest 65. At 8 kHz the native mixer's steps run a little fast (by
    // about 1/7000 at a 160-sample tick), so held notes drift apart sooner.
    // The third: the intro turning the master volume down and up, heard the same in both.
    const Case cases[] = {{149, 7.5, 0.92, {}},
                          {60, 6.0, 0.95, {}},
                          {60, 6.0, 0.95, {{100'000, 40}, {300'123, 0}, {350'000, 64}, {700'777, 17}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("divisor " + std::to_string(c.divisor));
        const Comparison r = compare(show_tune(), c.divisor, 0, c.changes);
        std::printf("show tune at %u Hz%s: %s\n", mp::rate_for_divisor(c.divisor),
                    c.changes.empty() ? "" : ", master volume changing", print(r).c_str());
        EXPECT_GT(r.samples, 60u * mp::rate_for_divisor(c.divisor)) << "the pass is a minute or more";
        EXPECT_EQ(r.vu_mismatch, SIZE_MAX)
            << "levels differ after sample " << r.vu_mismatch << ": ours " << ::testing::PrintToString(r.ours)
            << ", native " << ::testing::PrintToString(r.theirs);
        EXPECT_LE(r.rms, c.max_rms);
        EXPECT_GE(r.correlation, c.min_correlation);
    }
}

// --- The effects, one small module each ----------------------------------------------------

// A pattern of the rows given that breaks after row 11 to start over, so that notes last a
// second or two as a tune's would (the players' steps differ by parts in ten thousand, and a
// held note drifts apart by as much).
Song song_of(std::vector<std::pair<int, Row>> rows) {
    const bool has_break = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
        return std::any_of(r.second.begin(), r.second.end(),
                           [](const Cell& c) { return c.effect == 0xD || c.effect == 0xB; });
    });
    if (!has_break) rows.push_back({11, Row{Cell{}, Cell{}, Cell{}, Cell{0, 0, 0xD, 0}}});
    Song s;
    s.patterns = {std::move(rows)};
    return s;
}

struct EffectCase {
    const char* what;
    Song song;
};

std::vector<EffectCase> effect_cases() {
    const Cell note{1, c2, 0, 0}, square{2, e2, 0, 0};
    return {
        {"notes on four channels", song_of({{0, Row{note, square, Cell{1, g2, 0, 0}, Cell{2, c3, 0, 0}}},
                                            {8, Row{Cell{2, c1, 0, 0}, Cell{1, a1, 0, 0}, Cell{}, Cell{1, 113, 0, 0}}}})},
        {"arpeggio", song_of({{0, Row{Cell{1, c2, 0, 0x47}}}, {1, Row{Cell{0, 0, 0, 0x37}}}, {2, Row{Cell{0, 0, 0, 0xC5}}}})},
        {"portamento up and down", song_of({{0, Row{Cell{1, c2, 1, 3}, Cell{2, c2, 2, 5}}}, {1, Row{Cell{0, 0, 1, 3}, Cell{0, 0, 2, 5}}},
                                            {2, Row{Cell{0, 0, 1, 0x40}, Cell{0, 0, 2, 0x80}}}})},
        {"tone portamento", song_of({{0, Row{Cell{1, c2, 0, 0}}}, {1, Row{Cell{0, c3, 3, 8}}}, {2, Row{Cell{0, 0, 3, 0}}},
                                     {4, Row{Cell{1, c1, 3, 0x20}}}, {5, Row{Cell{0, 0, 5, 0x02}}}})},
        {"vibrato", song_of({{0, Row{Cell{1, c2, 4, 0x44}}}, {1, Row{Cell{0, 0, 4, 0x8F}}}, {2, Row{Cell{0, 0, 4, 0}}},
                             {3, Row{Cell{0, 0, 6, 0x03}}}, {4, Row{Cell{0, 0, 0xE, 0x41}}}, {5, Row{Cell{0, 0, 4, 0x44}}}})},
        {"tremolo", song_of({{0, Row{Cell{1, c2, 7, 0x48}}}, {1, Row{Cell{0, 0, 7, 0}}}})},
        {"volume slides", song_of({{0, Row{Cell{1, c2, 0xA, 0x04}, Cell{2, e2, 0xC, 0x10}}}, {1, Row{Cell{0, 0, 0xA, 0x04}, Cell{0, 0, 0xA, 0x20}}},
                                   {2, Row{Cell{0, 0, 0xE, 0xA8}, Cell{0, 0, 0xE, 0xB4}}}, {3, Row{Cell{0, 0, 0xC, 0x50}}}})},
        {"sample offset", song_of({{0, Row{Cell{1, c2, 9, 0}}}})},
        {"fine slides", song_of({{0, Row{Cell{1, c2, 0xE, 0x18}}}, {1, Row{Cell{0, 0, 0xE, 0x2F}}}, {2, Row{Cell{0, 0, 0xE, 0x1F}}}})},
        {"note cut, delay and retrigger", song_of({{0, Row{Cell{1, c2, 0xE, 0xC3}, Cell{2, e2, 0xE, 0xD2}, Cell{1, g2, 0xE, 0x92}}},
                                                   {2, Row{Cell{}, Cell{0, c3, 0xE, 0xD4}}}})},
        {"pattern delay", song_of({{0, Row{Cell{1, c2, 0, 0}}}, {1, Row{Cell{2, e2, 0xE, 0xE2}}}, {2, Row{Cell{1, g2, 0, 0}}}})},
        {"pattern loop", song_of({{0, Row{Cell{1, c2, 0, 0}}}, {1, Row{Cell{2, e2, 0xE, 0x60}}}, {2, Row{Cell{1, g2, 0, 0}}},
                                  {3, Row{Cell{0, 0, 0xE, 0x62}}}})},
        {"speed and tempo", song_of({{0, Row{Cell{1, c2, 0xF, 3}, Cell{0, 0, 0xF, 0x96}}}, {4, Row{Cell{2, e2, 0xF, 0x40}}},
                                     {8, Row{Cell{1, g2, 0xF, 9}}}, {9, Row{Cell{0, 0, 0xD, 0}}}})},
        {"one-shot sample", [] {
             Song s = song_of({{0, Row{Cell{2, c1, 0, 0}}}, {4, Row{Cell{0, 0, 0xD, 0}}}});
             s.one_shot_second = true;
             return s;
         }()},
    };
}

// Position jumps and breaks over three patterns: 0 jumps to position 2 (pattern 2), which
// breaks to row 4 of position 3 (pattern 1), which runs off the end of the order list.
Song jumps() {
    Song s;
    s.patterns = {{{0, Row{Cell{1, c2, 0, 0}}}, {2, Row{Cell{0, 0, 0xB, 2}}}},
                  {{0, Row{Cell{2, g2, 0, 0}}}, {4, Row{Cell{1, c3, 0, 0}}}, {6, Row{Cell{0, 0, 0xD, 0x00}}}},
                  {{0, Row{Cell{2, e2, 0, 0}}}, {1, Row{Cell{0, 0, 0xD, 0x04}}}}};
    s.order = {0, 1, 2, 1};
    return s;
}

TEST(ModPlayer, PlaysEachEffectLikeTheNativePlayer) {
    std::vector<EffectCase> cases = effect_cases();
    cases.push_back({"position jump and pattern break", jumps()});
    // A restart byte other than ProTracker's 0x7F: the song still starts over at position 0.
    Song restart = jumps();
    restart.restart = 1;
    cases.push_back({"restart byte 1", restart});
    for (const EffectCase& c : cases) {
        for (const std::uint16_t divisor : {std::uint16_t{149}, std::uint16_t{60}}) {
            SCOPED_TRACE(std::string(c.what) + " at divisor " + std::to_string(divisor));
            // Two passes, so that the start over is compared too.
            const std::size_t pass = compare(build(c.song), divisor, 0).samples;
            const Comparison r = compare(build(c.song), divisor, 2 * pass);
            std::printf("%-32s %5u Hz: %s\n", c.what, mp::rate_for_divisor(divisor), print(r).c_str());
            EXPECT_FALSE(r.ours_silent);
            EXPECT_EQ(r.vu_mismatch, SIZE_MAX)
                << "levels differ after sample " << r.vu_mismatch << ": ours " << ::testing::PrintToString(r.ours)
                << ", native " << ::testing::PrintToString(r.theirs);
            // The lowest measured: at 8 kHz correlation 0.70 (slides to the highest note),
            // at 20 kHz 0.88 (vibrato); an effect read wrongly falls well below.
            EXPECT_LE(r.rms, divisor == 149 ? 20.0 : 13.0);
            EXPECT_GE(r.correlation, divisor == 149 ? 0.65 : 0.85);
        }
    }
}

// --- Bytes that are not a module ---------------------------------------------------------------

TEST(ModPlayer, RefusesWhatIsNotAModuleAndRendersSilence) {
    const std::vector<std::uint8_t> good = build(song_of({{0, Row{Cell{1, c2, 0, 0}}}}));
    auto with = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> m = good;
        m[at] = value;
        return m;
    };
    // The same module in the older 15-instrument form: records 16..31 and the signature gone.
    std::vector<std::uint8_t> old_form(good.begin(), good.begin() + 20 + 15 * 30);
    old_form.insert(old_form.end(), good.begin() + 950, good.begin() + 1080);
    old_form.insert(old_form.end(), good.begin() + 1084, good.end());

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool loads;
    };
    const Case cases[] = {
        {"the fixture", good, true},
        {"the 15-instrument form", old_form, true},
        {"empty", {}, false},
        {"a text", std::vector<std::uint8_t>(2000, 'x'), false},
        {"song length 0", with(950, 0), false},
        {"song length 129", with(950, 129), false},
        {"a volume above 64", with(20 + 25, 65), false},
        {"cut off inside its pattern", std::vector<std::uint8_t>(good.begin(), good.begin() + 1084 + 1000), false},
        {"an order naming a pattern past the end", with(952 + 5, 3), false},
        // Sample bytes cut short: what is there plays.
        {"cut off inside its sample", std::vector<std::uint8_t>(good.begin(), good.end() - 40), true},
    };
    static mp::Player player;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mp::load(player, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.loads);
        mp::start(player, 8000);
        std::vector<std::uint8_t> out(2000, 0);
        mp::render(player, out.data(), static_cast<std::uint32_t>(out.size()));
        const bool silent = std::all_of(out.begin(), out.end(), [](std::uint8_t v) { return v == 0x80; });
        EXPECT_EQ(silent, !c.loads);
        EXPECT_EQ(player.vu_level[0], c.loads ? 64 - 2 * 12 : 0) << "the level after 13 ticks";
        mp::stop(player);
        mp::render(player, out.data(), static_cast<std::uint32_t>(out.size()));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t v) { return v == 0x80; })) << "after stop";
    }
    // The old form plays as the new one does.
    mp::load(player, good.data(), static_cast<std::uint32_t>(good.size()));
    mp::start(player, 8000);
    std::vector<std::uint8_t> a(8000), b(8000);
    mp::render(player, a.data(), 8000);
    mp::load(player, old_form.data(), static_cast<std::uint32_t>(old_form.size()));
    mp::start(player, 8000);
    mp::render(player, b.data(), 8000);
    EXPECT_EQ(a, b);
}

// A sample whose loop the record places wholly or partly past the sample's end, or whose
// file ends before its loop begins (a download cut short): the part of the loop inside the
// sample loops, and a loop with nothing inside plays as no loop at all. Heard against the
// same bytes with the loop written as the player must take it.
TEST(ModPlayer, LoopsPastTheSampleEndPlayWhatTheSampleHolds) {
    const std::vector<std::uint8_t> good = build(song_of({{0, Row{Cell{1, c2, 0, 0}}}}));
    constexpr std::size_t record = 20, samples = 1084 + 1024;  // instrument 1; its 64 bytes
    // Instrument 1's loop start and length, in words (a length of 1: no loop).
    auto looped = [](std::vector<std::uint8_t> m, std::uint16_t start, std::uint16_t length) {
        m[record + 26] = static_cast<std::uint8_t>(start >> 8);
        m[record + 27] = static_cast<std::uint8_t>(start);
        m[record + 28] = static_cast<std::uint8_t>(length >> 8);
        m[record + 29] = static_cast<std::uint8_t>(length);
        return m;
    };
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + samples + 20);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes, heard_as;
    };
    const Case cases[] = {
        {"a loop starting past the end", looped(good, 40, 8), looped(good, 0, 1)},
        {"a loop starting at the end", looped(good, 32, 4), looped(good, 0, 1)},
        {"a loop running past the end", looped(good, 16, 32), looped(good, 16, 16)},
        {"a file ending before the loop", looped(cut, 16, 16), looped(cut, 0, 1)},
        {"a file ending inside the loop", looped(cut, 4, 16), looped(cut, 4, 6)},
    };
    static mp::Player player;
    auto play = [](const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> out(16000, 0);
        EXPECT_TRUE(mp::load(player, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        const mp::Instrument& ins = player.module.instruments[0];
        // A loop outside the sample would send the mixer round it forever: stop here instead.
        EXPECT_LE(std::uint64_t{ins.loop_start} + ins.loop_length, ins.length);
        EXPECT_LE(ins.end, ins.length);
        if (std::uint64_t{ins.loop_start} + ins.loop_length > ins.length || ins.end > ins.length) return out;
        mp::start(player, 8000);
        for (std::size_t at = 0; at < out.size(); at += 100) mp::render(player, out.data() + at, 100);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> out = play(c.bytes), expected = play(c.heard_as);
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](std::uint8_t v) { return v != 0x80; }))
            << "the fixture must be audible";
        const auto differs = std::mismatch(out.begin(), out.end(), expected.begin());
        EXPECT_TRUE(differs.first == out.end()) << "differs from sample " << (differs.first - out.begin());
    }
}

// --- The real-mode build ---------------------------------------------------------------------------

// The core compiles for a 386 in real mode with no library at all, and what its files then
// need from outside the player is the two block moves its struct copies make: no 64-bit
// division helpers, no floating point (the x87 is switched off, so any would need a library
// call). Every source file of the player's directory is built, as the DOS build takes them.
TEST(ModPlayer, BuildsForRealModeNeedingOnlyBlockMoves) {
#ifdef _WIN32
    GTEST_SKIP() << "needs clang and nm for a 386 target: Linux only";
#endif
    const std::filesystem::path dir = std::filesystem::path(STARWRITER_SOURCE_DIR) / "src/sound/modplayer";
    std::vector<std::filesystem::path> sources;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".cpp") sources.push_back(entry.path());
    std::sort(sources.begin(), sources.end());
    ASSERT_FALSE(sources.empty()) << dir;

    // Reads one nm listing: the names of its symbols ("[address] type name").
    auto symbols = [](const std::vector<std::string>& command) {
        const testing_support::Outcome nm = testing_support::run_program(command);
        EXPECT_EQ(nm.exit_code, 0) << nm.err;
        std::vector<std::string> names;
        std::istringstream lines(nm.out);
        for (std::string line; std::getline(lines, line);) {
            char a[400], b[400], c[400];
            const int n = std::sscanf(line.c_str(), "%399s %399s %399s", a, b, c);
            if (n >= 2) names.emplace_back(n == 3 ? c : b);
        }
        return names;
    };
    testing_support::RunOptions merged;
    merged.err = testing_support::Output::merged;
    merged.time_limit = std::chrono::seconds(120);
    std::vector<std::string> defined, undefined;
    for (const std::filesystem::path& source : sources) {
        const std::string object = scratch_dir() + "/modplayer16_" + source.stem().string() + ".o";
        const std::vector<std::string> compile = {"clang++",
                                                  "--target=i386-unknown-none-code16",
                                                  "-march=i386",
                                                  "-std=c++20",
                                                  "-ffreestanding",
                                                  "-fno-exceptions",
                                                  "-fno-rtti",
                                                  "-mno-80387",
                                                  "-O2",
                                                  "-Werror",
                                                  "-Wall",
                                                  "-Wextra",
                                                  std::string("-I") + STARWRITER_SOURCE_DIR + "/src",
                                                  "-c",
                                                  source.string(),
                                                  "-o",
                                                  object};
        const testing_support::Outcome built = testing_support::run_program(compile, merged);
        ASSERT_EQ(built.exit_code, 0) << "clang++ for i386, " << source.filename() << ": " << built.out;
        for (std::string& name : symbols({"nm", "--defined-only", object})) defined.push_back(std::move(name));
        for (std::string& name : symbols({"nm", "--undefined-only", object})) undefined.push_back(std::move(name));
        std::remove(object.c_str());
    }
    auto is_defined = [&](const std::string& name) {
        return std::find(defined.begin(), defined.end(), name) != defined.end();
    };
    for (const std::string& name : undefined)
        EXPECT_TRUE(name == "memcpy" || name == "memset" || is_defined(name)) << "needs " << name;
    // What the DOS player calls is all there.
    for (const char* name : {"_ZN5sound9modplayer4loadERNS0_6PlayerEPKhj", "_ZN5sound9modplayer5startERNS0_6PlayerEj",
                             "_ZN5sound9modplayer6renderERNS0_6PlayerEPhj", "_ZN5sound9modplayer4stopERNS0_6PlayerE",
                             "_ZN5sound9modplayer16rate_for_divisorEt"})
        EXPECT_TRUE(is_defined(name)) << "does not define " << name;
}

// --- The master volume -------------------------------------------------------------------------------

// A channel sounds at its volume x master_volume / 64, taken for every channel at a row start
// and on every tick for a channel in a volume slide: a new master volume is heard from the
// next row, or in a slide from the next tick. The fixtures hold volume 64 (the slide A01 stays
// there), so once the change is heard the output is that of a run at the new master volume
// throughout.
TEST(ModPlayer, MasterVolumeIsHeardFromTheNextRowOrInASlideTheNextTick) {
    const std::vector<std::uint8_t> plain = build(song_of({{0, Row{Cell{1, c2, 0, 0}, Cell{2, e2, 0, 0}}}}));
    const std::vector<std::uint8_t> sliding = build(
        song_of({{0, Row{Cell{1, c2, 0xA, 0x01}}}, {1, Row{Cell{0, 0, 0xA, 0x01}}}, {2, Row{Cell{0, 0, 0xA, 0x01}}}}));
    const std::uint32_t rate = mp::rate_for_divisor(60);
    const std::size_t tick = rate / 50, row = 6 * tick, total = 3 * row;
    static mp::Player player;
    auto run = [&](const std::vector<std::uint8_t>& m, std::uint16_t from_start, std::size_t set_at,
                   std::uint16_t master) {
        EXPECT_TRUE(mp::load(player, m.data(), static_cast<std::uint32_t>(m.size())));
        player.master_volume = from_start;
        mp::start(player, rate);
        std::vector<std::uint8_t> out(total);
        mp::render(player, out.data(), static_cast<std::uint32_t>(set_at));
        player.master_volume = master;
        mp::render(player, out.data() + set_at, static_cast<std::uint32_t>(total - set_at));
        return out;
    };

    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* module;
        std::uint16_t master;
        std::size_t set_at, heard_from;
    };
    const Case cases[] = {
        {"plain, within row 0", &plain, 32, 2 * tick + 100, row},
        {"plain, at once", &plain, 0, 1, row},
        {"plain, within row 1", &plain, 48, row + 3 * tick, 2 * row},
        {"plain, above 64 counts as 64", &plain, 200, 10, row},
        {"sliding, within row 0", &sliding, 32, 2 * tick + 100, 3 * tick},
        {"sliding, early in row 1", &sliding, 16, row + 10, row + tick},
        {"sliding, at once", &sliding, 0, 1, tick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> before = run(*c.module, 64, total, 64);
        const std::vector<std::uint8_t> after = run(*c.module, std::min<std::uint16_t>(c.master, 64), total, 64);
        const std::vector<std::uint8_t> out = run(*c.module, 64, c.set_at, c.master);
        ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](std::uint8_t v) { return v != 0x80; }))
            << "the fixture must be audible";
        for (std::size_t i = 0; i < total; ++i)
            ASSERT_EQ(out[i], i < c.heard_from ? before[i] : after[i]) << "sample " << i << ", due at " << c.heard_from;
    }
}

}  // namespace
