// SPDX-License-Identifier: GPL-2.0-or-later
// The module player: VU levels from the pattern cells, the song clock, the master volume,
// the devices' output and load failures, on small modules built here and handed to the
// player as files of a host double (the player loads only from files, through DOS).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture_module.h"
#include "host_double.h"
#include "sound/player.h"

namespace {

// --- Fixture modules --------------------------------------------------------------------

using fixture::Cell;
using fixture::Row;

constexpr std::uint16_t c2 = 428;  // the period of C-2

enum class Wave { square, ramp };

struct Song {
    std::vector<std::uint8_t> volumes;                       // instrument 1, 2, ...: header volume (0..64)
    std::vector<std::vector<std::pair<int, Row>>> patterns;  // rows not listed are empty
    std::vector<std::uint8_t> order{0};
    Wave wave = Wave::square;
    std::uint8_t restart = 0x7F;  // header byte 951; 0x7F is what ProTracker writes
};

// A 31-instrument "M.K." module with one looped sample per instrument.
std::vector<std::uint8_t> build(const Song& song) {
    const std::size_t sample_bytes = song.wave == Wave::ramp ? 256 : 32;
    fixture::Module m;
    m.title = "player test";
    m.patterns = song.patterns;
    m.order = song.order;
    m.restart = song.restart;
    for (const std::uint8_t volume : song.volumes) {
        fixture::Instrument ins{volume, {}, true};
        for (std::size_t i = 0; i < sample_bytes; ++i)
            ins.sample.push_back(song.wave == Wave::ramp
                                     ? static_cast<std::uint8_t>(i + 128)
                                     : static_cast<std::uint8_t>(i < sample_bytes / 2 ? 100 : -100));
        m.instruments.push_back(std::move(ins));
    }
    return fixture::build(m);
}

// One channel holding a note of instrument 1 (volume 64) from row 0 on.
Song one_note(Wave wave = Wave::square) {
    Song s;
    s.volumes = {64};
    s.patterns = {{{0, Row{Cell{1, c2, 0, 0}}}}};
    s.wave = wave;
    return s;
}

// All four channels sounding instrument 1 at different pitches, so that the mix sweeps the
// whole 8-bit range.
Song chord(Wave wave) {
    Song s;
    s.volumes = {64};
    s.patterns = {{{0, Row{Cell{1, c2, 0, 0}, Cell{1, 339, 0, 0}, Cell{1, 285, 0, 0}, Cell{1, 214, 0, 0}}}}};
    s.wave = wave;
    return s;
}

// --- Driving the player -----------------------------------------------------------------

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sound::player_reset();
        sound::player_set_output_delay(0);
    }
    void TearDown() override {
        sound::player_stop();
        sound::player_free_module();
        sound::player_set_output_delay(0);
    }

    // The module as a file the player finds through DOS.
    std::string file(const std::string& name, const Song& song) {
        host_.add_file(name, build(song));
        return name;
    }

    static void start(const std::string& path, std::uint16_t divisor, std::uint16_t device = 1, std::uint16_t irq = 7) {
        sound::rate_divisor = divisor;
        sound::device_number = device;
        sound::sb_irq = irq;
        sound::player_setup_device();
        ASSERT_TRUE(sound::player_load_module(path.c_str()));
        sound::player_start();
        ASSERT_TRUE(sound::player_playing());
    }

    static std::vector<std::uint8_t> render(std::size_t count) {
        std::vector<std::uint8_t> out(count, 0);
        sound::player_render(out.data(), out.size());
        return out;
    }

    static std::array<std::uint16_t, 4> levels() {
        return {sound::vu_level[0], sound::vu_level[1], sound::vu_level[2], sound::vu_level[3]};
    }

    testing_support::HostDouble host_;
    testing_support::HostInstalled installed_{host_};
};

// --- VU levels --------------------------------------------------------------------------

TEST_F(PlayerTest, VuLevelsComeFromTheCellsAndDecayTwoATick) {
    Song s;
    s.volumes = {40, 64, 20};
    s.patterns = {{
        // Row 0: an instrument; an instrument then set-volume; set-volume above 64; set-volume
        // alone, small enough to reach 0 and stay there.
        {0, Row{Cell{1, c2, 0, 0}, Cell{2, c2, 0xC, 0x20}, Cell{1, c2, 0xC, 0x50}, Cell{0, 0, 0xC, 3}}},
        // Row 1: a volume slide; set-volume without an instrument; a note without one; an
        // instrument over a level at 0.
        {1, Row{Cell{0, 0, 0xA, 0x0F}, Cell{0, 0, 0xC, 0x10}, Cell{0, c2, 0, 0}, Cell{3, c2, 0, 0}}},
        // Row 2: an instrument with a pattern delay of two more rows' length (18 ticks).
        {2, Row{Cell{2, c2, 0xE, 0xE2}, Cell{}, Cell{}, Cell{}}},
        // Row 3: a break back to row 0 of the next position, which is position 0 again.
        {3, Row{Cell{0, 0, 0xD, 0}, Cell{}, Cell{}, Cell{}}},
    }};
    start(file("vu.mod", s), 60);
    const std::size_t tick = 19886 / 50;

    struct Case {
        int tick;
        std::array<std::uint16_t, 4> levels;
        const char* what;
    };
    const Case cases[] = {
        {0, {40, 32, 64, 3}, "row 0: volume 40; volume 64 then C20; C50 capped at 64; C03"},
        {1, {38, 30, 62, 1}, "every level down by 2"},
        {2, {36, 28, 60, 0}, "3 -> 1 -> 0, not below"},
        {5, {30, 22, 54, 0}, "last tick of row 0"},
        {6, {28, 16, 52, 20}, "row 1: slide leaves it; C10; a note alone leaves it; volume 20"},
        {11, {18, 6, 42, 10}, "last tick of row 1"},
        {12, {64, 4, 40, 8}, "row 2: volume 64, with a pattern delay"},
        {18, {52, 0, 28, 0}, "the delayed row is not read again at its 7th tick"},
        {29, {30, 0, 6, 0}, "last of the delayed row's 18 ticks"},
        {30, {28, 0, 4, 0}, "row 3: a pattern break, nothing named"},
        {36, {40, 32, 64, 3}, "the song starts over at position 0, row 0"},
    };

    std::vector<std::array<std::uint16_t, 4>> seen;
    render(1);  // tick 0's first sample
    seen.push_back(levels());
    for (int t = 1; t <= 36; ++t) {
        render(tick);
        seen.push_back(levels());
    }
    for (const Case& c : cases)
        EXPECT_EQ(seen[static_cast<std::size_t>(c.tick)], c.levels) << "tick " << c.tick << ": " << c.what;
}

TEST_F(PlayerTest, SongStartsOverAtPositionZeroWhateverTheHeaderSays) {
    // Position 0 names instrument 1 (40), position 1 instrument 2 (20); each breaks to the
    // next position after one row.
    Song s;
    s.volumes = {40, 20};
    s.patterns = {{{0, Row{Cell{1, c2, 0xD, 0}}}}, {{0, Row{Cell{2, c2, 0xD, 0}}}}};
    s.order = {0, 1};
    const std::size_t tick = 19886 / 50;
    for (const std::uint8_t restart : {std::uint8_t{0x7F}, std::uint8_t{1}}) {
        SCOPED_TRACE("restart byte " + std::to_string(restart));
        s.restart = restart;
        start(file("restart.mod", s), 60);
        std::vector<std::uint16_t> row_starts;
        render(1);
        for (int row = 0; row < 5; ++row) {
            row_starts.push_back(sound::vu_level[0]);
            render(6 * tick);
        }
        EXPECT_EQ(row_starts, (std::vector<std::uint16_t>{40, 20, 40, 20, 40}));
    }
}

// --- The song clock and the output delay --------------------------------------------------

TEST_F(PlayerTest, TicksLastRateOverFiftySamplesAndLevelsWaitForTheOutputDelay) {
    struct Case {
        std::uint16_t divisor;
        std::uint32_t rate;
        std::uint8_t tempo;  // 0: the default 125
        std::size_t samples_per_tick;
        std::uint32_t delay;
    };
    const Case cases[] = {
        {60, 19886, 0, 397, 0},     // 20 kHz: 19,886.3 / 50
        {199, 5996, 0, 119, 0},     // 6 kHz: 5,995.9 / 50
        {60, 19886, 80, 621, 0},    // tempo 80: 32 ticks a second
        {60, 19886, 0, 397, 1000},  // the device holds 1000 samples: levels come 1000 later
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("divisor " + std::to_string(c.divisor) + ", tempo " + std::to_string(c.tempo) + ", delay " +
                     std::to_string(c.delay));
        Song s = one_note();
        s.volumes = {40};
        if (c.tempo != 0) s.patterns[0][0].second[1] = Cell{0, 0, 0xF, c.tempo};
        sound::player_set_output_delay(c.delay);
        start(file("clock.mod", s), c.divisor);
        EXPECT_EQ(sound::player_rate_hz(), c.rate);

        // Tick k starts at sample k * samples_per_tick; its level 40 - 2k shows once `delay`
        // more samples have gone, and not a sample earlier.
        std::size_t rendered = 0;
        for (std::size_t k = 0; k < 12; ++k) {
            const std::size_t shows = k * c.samples_per_tick + std::max<std::size_t>(c.delay, 1);
            render(shows - 1 - rendered);
            const auto expected_before = static_cast<std::uint16_t>(k == 0 ? 0 : 40 - 2 * (k - 1));
            EXPECT_EQ(sound::vu_level[0], expected_before) << "one sample before tick " << k << " shows";
            render(1);
            rendered = shows;
            EXPECT_EQ(sound::vu_level[0], 40 - 2 * k) << "tick " << k;
        }
        sound::player_stop();
        sound::player_free_module();
    }
}

// --- Master volume ------------------------------------------------------------------------

// Each channel sounds at its volume x master_volume / 64. The player recomputes that for
// every channel at a row start, and on every tick for a channel in a volume slide, so a
// sliding channel hears a new master volume from the next tick, the others from the next
// row. libxmp rounds its own volume arithmetic, hence one step of slack after the change.
TEST_F(PlayerTest, MasterVolumeIsHeardFromTheNextRowOrInASlideTheNextTick) {
    Song sliding = one_note();
    sliding.patterns = {
        {{0, Row{Cell{1, c2, 0xA, 0x01}}}, {1, Row{Cell{0, 0, 0xA, 0x01}}}, {2, Row{Cell{0, 0, 0xA, 0x01}}}}};
    const std::string plain_path = file("master.mod", one_note());
    const std::string sliding_path = file("master_slide.mod", sliding);
    const std::size_t tick = 19886 / 50;
    const std::size_t row = 6 * tick;
    const std::size_t total = 3 * row;

    struct Case {
        const std::string* path;
        std::uint16_t master;
        std::size_t set_at;      // sample at which the intro writes master_volume
        std::size_t heard_from;  // first sample at the new volume
    };
    const Case cases[] = {
        {&plain_path, 32, 2 * tick + 100, row},     {&plain_path, 0, 1, row},
        {&plain_path, 48, row + 3 * tick, 2 * row}, {&sliding_path, 32, 2 * tick + 100, 3 * tick},
        {&sliding_path, 16, row + 10, row + tick},  {&sliding_path, 0, 1, tick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.path + ": master " + std::to_string(c.master) + " written at sample " +
                     std::to_string(c.set_at));
        sound::master_volume = 64;
        start(*c.path, 60);
        const std::vector<std::uint8_t> reference = render(total);
        int loudest = 0;
        for (std::size_t i = c.heard_from; i < total; ++i) loudest = std::max(loudest, std::abs(reference[i] - 0x80));
        ASSERT_GT(loudest, 20) << "the fixture must be audible for the test to mean anything";

        start(*c.path, 60);
        std::vector<std::uint8_t> out = render(c.set_at);
        sound::master_volume = c.master;
        const std::vector<std::uint8_t> rest = render(total - c.set_at);
        out.insert(out.end(), rest.begin(), rest.end());

        for (std::size_t i = 0; i < c.heard_from; ++i)
            ASSERT_EQ(out[i], reference[i]) << "sample " << i << ": before the change is due";
        for (std::size_t i = c.heard_from; i < total; ++i) {
            const int expected = (reference[i] - 0x80) * c.master / 64 + 0x80;
            ASSERT_NEAR(out[i], expected, 1) << "sample " << i << " (the change is due at " << c.heard_from << ")";
        }
    }
}

// --- Devices and determinism ----------------------------------------------------------------

TEST_F(PlayerTest, DevicesShapeTheMixAndRendersRepeat) {
    const std::string path = file("devices.mod", chord(Wave::ramp));
    const std::size_t count = 20000;
    auto run = [&](std::uint16_t device, std::uint16_t irq, std::uint16_t divisor) {
        start(path, divisor, device, irq);
        return render(count);
    };
    auto distinct = [](const std::vector<std::uint8_t>& v) {
        return std::set<std::uint8_t>(v.begin(), v.end()).size();
    };

    for (const std::uint16_t divisor : {std::uint16_t{60}, std::uint16_t{199}}) {
        SCOPED_TRACE("divisor " + std::to_string(divisor));
        const std::vector<std::uint8_t> dac = run(1, 7, divisor);
        ASSERT_GT(distinct(dac), divisor) << "the fixture must make more levels than the speaker can";

        struct Case {
            std::uint16_t device, irq;
            const char* what;
        };
        const Case same[] = {{1, 7, "the same run again"},
                             {2, 7, "the second parallel port"},
                             {3, 5, "Sound Blaster on IRQ 5"},
                             {3, 7, "Sound Blaster on IRQ 7"}};
        for (const Case& c : same) EXPECT_EQ(run(c.device, c.irq, divisor), dac) << c.what;

        const std::vector<std::uint8_t> speaker = run(4, 7, divisor);
        EXPECT_LE(distinct(speaker), divisor);
        EXPECT_GT(distinct(speaker), divisor / 2u) << "the speaker should use most of its levels";
        EXPECT_EQ(run(4, 7, divisor), speaker) << "the speaker run again";
    }
}

// --- Load failures and calls without a module ----------------------------------------------

TEST_F(PlayerTest, FailedLoadReportsOneLineAndLeavesSilence) {
    const std::string good = file("good.mod", one_note());
    const std::string not_a_module = "not_a_module.txt";
    const std::string text = "This is a text file, not a module.\n";
    host_.add_file(not_a_module, {text.begin(), text.end()});

    // Calls without a module in place do nothing and render silence.
    sound::player_stop();
    sound::player_free_module();
    sound::player_start();
    EXPECT_FALSE(sound::player_playing());
    EXPECT_EQ(render(500), std::vector<std::uint8_t>(500, 0x80));

    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"no_such_dir\\fnt3.tmp", "file not found"},
        {not_a_module, "not a module format the player knows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        start(good, 60);                   // a module playing before: the failed load must not leave it playing
        sound::player_render(nullptr, 0);  // an audio device may ask for nothing
        host_.standard_error.clear();
        EXPECT_FALSE(sound::player_load_module(c.path.c_str()));
        EXPECT_EQ(host_.standard_error, "starwriter: cannot load music from " + c.path + ": " + c.reason + "\n");
        sound::player_start();
        EXPECT_FALSE(sound::player_playing());
        EXPECT_EQ(render(500), std::vector<std::uint8_t>(500, 0x80));
        sound::player_stop();
        sound::player_free_module();
        sound::player_free_module();
    }
}

}  // namespace
