// SPDX-License-Identifier: GPL-2.0-or-later
// The fade-out's 63 passes on a fresh PC: the palette going down one step a pass from where
// the show left it, the stars crossing the text from pass 34, and the master volume.
#include <gtest/gtest.h>

#include <vector>

#include "data/palette_table.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "fresh_pc.h"
#include "host_double.h"
#include "sound/player.h"

using effects::text_writer;
using testing_support::fresh_pc;

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The DAC and the master volume at each retrace of the fade-out.
struct Recorder {
    std::vector<std::array<std::uint8_t, 768>> dac;
    std::vector<unsigned> volume;
};

Rgb colour(const std::array<std::uint8_t, 768>& dac, int n) {
    const auto i = static_cast<std::size_t>(3 * n);
    return {dac[i], dac[i + 1], dac[i + 2]};
}

// Runs the fade-out from a show state set up by `setup`; returns the recorded passes.
Recorder run_fade(void (*setup)()) {
    fresh_pc();
    shell::set_start_palette();
    setup();
    Recorder r;
    testing_support::HostDouble host;
    host.on_retrace = [&r] {
        r.dac.push_back(machine::pc.dac.rgb);
        r.volume.push_back(sound::master_volume);
    };
    machine::pc.host = &host;
    shell::fade_out();
    machine::pc.host = nullptr;
    return r;
}

}  // namespace

TEST(FadeOut, TextColoursFromWhereTheShowStood) {
    struct Case {
        const char* what;
        void (*setup)();
        Rgb c56_pass1, c56_pass63;
    };
    const Case cases[] = {
        {"typing", [] {}, {63, 63, 23}, {1, 1, 0}},
        {"page fade at level 30", [] { text_writer.fade_level = 30; }, {0, 0, 0}, {0, 0, 0}},
        {"wipe",
         [] {
             text_writer.wipe_active = 1;
             text_writer.wipe_offset = 640 * 10;
         },
         {0, 0, 0},
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Recorder r = run_fade(c.setup);
        ASSERT_EQ(r.dac.size(), 63u) << c.what;
        EXPECT_EQ(colour(r.dac[0], 56), c.c56_pass1) << c.what;
        EXPECT_EQ(colour(r.dac[62], 56), c.c56_pass63) << c.what;
        for (const auto& d : r.dac)
            if (c.c56_pass1 == Rgb{0, 0, 0}) {
                ASSERT_EQ(colour(d, 70), (Rgb{0, 0, 0})) << c.what;
            }
        EXPECT_EQ(text_writer.fade_level, 63);
        EXPECT_EQ(text_writer.wipe_active, 0);
        EXPECT_EQ(sound::master_volume, 1u);
    }
}

TEST(FadeOut, EveryColourLosesOneStepAPass) {
    const Recorder r = run_fade([] {});
    // Pass 1 writes the table itself: the stars' greys change to the table's ramp.
    EXPECT_EQ(colour(r.dac[0], 31), (Rgb{63, 63, 63}));
    EXPECT_EQ(colour(r.dac[1], 31), (Rgb{63, 63, 63}));  // 64 - 1
    EXPECT_EQ(colour(r.dac[2], 31), (Rgb{62, 62, 62}));
    EXPECT_EQ(colour(r.dac[0], 16), (Rgb{4, 4, 4}));
    EXPECT_EQ(colour(r.dac[3], 16), (Rgb{1, 1, 1}));
    EXPECT_EQ(colour(r.dac[4], 16), (Rgb{0, 0, 0}));
    EXPECT_EQ(colour(r.dac[0], 47), (Rgb{63, 0, 0}));
    for (const auto& d : r.dac)
        for (std::uint8_t v : d) ASSERT_LE(v, 63);
    for (int c = 1; c <= 80; ++c) {
        const Rgb last = colour(r.dac[62], c);
        if (c == 31) EXPECT_EQ(last, (Rgb{2, 2, 2}));
        else if (c == 47) EXPECT_EQ(last, (Rgb{2, 0, 0}));
        else if (c == 56) EXPECT_EQ(last, (Rgb{1, 1, 0}));
        else EXPECT_EQ(last, (Rgb{0, 0, 0})) << "colour " << c;
    }
    // 63, 62, ..., 1 as the player sees it at each retrace.
    ASSERT_EQ(r.volume.size(), 63u);
    for (std::size_t p = 0; p < 63; ++p) EXPECT_EQ(r.volume[p], 63 - p);
}

TEST(FadeOut, StarsCrossTheTextFromPass34) {
    fresh_pc();
    shell::set_start_palette();
    // Text everywhere: every pixel but the stars' is a text colour.
    machine::pc.vga.fill(60);
    std::vector<int> drawn;  // stars drawn in each pass
    testing_support::HostDouble counter;
    counter.on_retrace = [&drawn] {
        int n = 0;
        for (const auto& s : effects::starfield.stars) n += s.last_offset != effects::no_pixel ? 1 : 0;
        drawn.push_back(n);
    };
    for (auto& s : effects::starfield.stars) s.last_offset = effects::no_pixel;
    machine::pc.host = &counter;
    shell::fade_out();
    machine::pc.host = nullptr;
    ASSERT_EQ(drawn.size(), 63u);
    for (std::size_t p = 0; p < 33; ++p) EXPECT_EQ(drawn[p], 0) << "pass " << p + 1;
    for (std::size_t p = 33; p < 63; ++p) EXPECT_GT(drawn[p], 0) << "pass " << p + 1;
    // The motion index stays where the show left it.
    EXPECT_EQ(effects::starfield.motion_index, 1990);
}
