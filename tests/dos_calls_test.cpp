// SPDX-License-Identifier: GPL-2.0-or-later
// The whole intro run on a recording host: its own DOS file calls for the module's
// temporary file, what each menu key sets for the player and the interrupt mask the show
// then runs with, and the machine it hands back to DOS after the end screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/module.h"
#include "recording_host.h"
#include "shell/intro.h"
#include "sound/music.h"

using namespace testing_support;

namespace {

constexpr std::uint8_t show_mask_keyboard_off = 0x7A;

const char* kind_name(DosCall::Kind k) {
    switch (k) {
        case DosCall::create: return "create";
        case DosCall::open: return "open";
        case DosCall::read: return "read";
        case DosCall::write: return "write";
        case DosCall::close: return "close";
        case DosCall::remove: return "delete";
    }
    return "?";
}

std::string describe(const std::vector<DosCall>& calls) {
    std::string s;
    for (const DosCall& c : calls) {
        s += std::string(kind_name(c.kind)) + "(" + c.name;
        if (c.kind == DosCall::write || c.kind == DosCall::read) s += std::to_string(c.bytes.size()) + " bytes";
        s += ") ";
    }
    return s.empty() ? "no calls" : s;
}

// The retraces of each stage of a run by `script`: questions and menus (one a key), the show
// and the fade-out in mode 13h, the end pause.
struct Stages {
    std::uint32_t dialogue, show_and_fade, end_pause;
};
Stages stages_of(const host::KeyScript& s) {
    return {static_cast<std::uint32_t>(s.dialogue.size()),
            static_cast<std::uint32_t>(s.esc_pass + shell::fade_out_retraces), shell::end_pause_retraces};
}

// The intro run through on `keys` in a scratch directory of its own, with its retraces
// grouped by stage.
struct RecordedRun {
    InScratchDir dir;
    RecordingHost host;
    Stages stages{};
    explicit RecordedRun(const char* keys) : host(keys) {
        run_intro(host);
        stages = stages_of(host.script());
    }
    // Every retrace the script plans, and no more.
    std::uint32_t planned() const { return stages.dialogue + stages.show_and_fade + stages.end_pause; }
};

}  // namespace

// The module goes to "fnt3.tmp" before the menus (created, written whole, closed), the
// player opens it and reads it once, to the end, through DOS, and the intro deletes it itself
// after the show; with music off it makes no file call at all.
TEST(DosFileCalls, TheIntroWritesAndDeletesItsTemporaryFile) {
    struct Case {
        const char* keys;
        bool music;
    };
    const Case cases[] = {
        {"y y 1 9 @3 esc", true}, {"n y 3 2 1 @3 esc", true}, {"y n @3 esc", false}, {"n n @3 esc", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const InScratchDir dir;
        RecordingHost h(c.keys);
        run_intro(h);
        // Before the recorder goes (its own clean-up would remove what the intro left).
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / sound::module_file_name)))
            << "the temporary file is still there after the end screen";
        if (!c.music) {
            EXPECT_TRUE(h.calls.empty()) << describe(h.calls);
            continue;
        }
        ASSERT_GE(h.calls.size(), 7u) << describe(h.calls);
        const DosCall &create = h.calls[0], &write = h.calls[1], &close = h.calls[2], &open = h.calls[3];
        const DosCall &load_close = h.calls[h.calls.size() - 2], &remove = h.calls.back();
        EXPECT_EQ(open.kind, DosCall::open) << describe(h.calls);
        EXPECT_EQ(open.name, "fnt3.tmp");
        EXPECT_GE(open.handle, 0);
        std::vector<std::uint8_t> read;
        for (std::size_t i = 4; i + 2 < h.calls.size(); ++i) {
            EXPECT_EQ(h.calls[i].kind, DosCall::read) << describe(h.calls);
            EXPECT_EQ(h.calls[i].handle, open.handle);
            read.insert(read.end(), h.calls[i].bytes.begin(), h.calls[i].bytes.end());
        }
        EXPECT_TRUE(h.calls[h.calls.size() - 3].bytes.empty()) << "the player reads to the end of the file";
        EXPECT_EQ(read, std::vector<std::uint8_t>(data::module_data, data::module_data + data::module_data_size))
            << "the player reads what the intro wrote, once";
        EXPECT_EQ(load_close.kind, DosCall::close) << describe(h.calls);
        EXPECT_EQ(load_close.handle, open.handle);
        EXPECT_EQ(create.kind, DosCall::create) << describe(h.calls);
        EXPECT_EQ(create.name, "fnt3.tmp");
        EXPECT_GE(create.handle, 0);
        EXPECT_EQ(write.kind, DosCall::write) << describe(h.calls);
        EXPECT_EQ(write.handle, create.handle);
        EXPECT_EQ(write.bytes,
                  std::vector<std::uint8_t>(data::module_data, data::module_data + data::module_data_size));
        EXPECT_EQ(close.kind, DosCall::close) << describe(h.calls);
        EXPECT_EQ(close.handle, create.handle);
        EXPECT_EQ(remove.kind, DosCall::remove) << describe(h.calls);
        EXPECT_EQ(remove.name, "fnt3.tmp");
        // Written before the first menu waits for its key; deleted after the fade-out, before
        // the end screen's pause.
        const Stages st = stages_of(h.script());
        EXPECT_EQ(close.retrace, 2u) << "the file is closed before the first menu key";
        EXPECT_EQ(remove.retrace, st.dialogue + st.show_and_fade);
        // The player played what was written: the show had music.
        EXPECT_TRUE(h.retraces.at(st.dialogue).player_playing) << "the player did not start from the file";
    }
}

// Every menu, key by key: the device, the Sound Blaster IRQ and the mixing rate they set,
// the rate the player then mixes at, and the interrupt mask of the whole show and fade-out.
// Keys outside a menu's range are ignored without a word.
TEST(MusicMenus, EveryKeyEndsInTheValuesItSetsAndTheShowsMask) {
    struct Case {
        const char* keys;
        std::uint16_t device, sb_irq, divisor;
        std::uint32_t rate_hz;
        std::uint8_t mask;
    };
    const Case cases[] = {
        {"y y 1 1 @2 esc", 1, 7, 298, 4004, 0x7A},
        {"y y 2 2 @2 esc", 2, 7, 199, 5996, 0x7A},
        {"y y 3 1 3 @2 esc", 3, 5, 149, 8008, 0x5A},   // IRQ 5: its line opened for the card
        {"y y 3 2 4 @2 esc", 3, 7, 119, 10027, 0x7A},  // IRQ 7: open anyway
        {"y y 4 5 @2 esc", 4, 7, 99, 12052, 0x7A},
        {"n y 1 6 @2 esc", 1, 7, 85, 14037, 0x7A},
        {"y y 2 7 @2 esc", 2, 7, 75, 15909, 0x7A},
        {"y y 4 8 @2 esc", 4, 7, 66, 18078, 0x7A},
        {"y y 3 1 9 @2 esc", 3, 5, 60, 19886, 0x5A},
        // Ignored: '0' and '5' at the device menu, '0' and '3' at the IRQ menu, '0' and 'x'
        // at the rate menu.
        {"y y 0 5 3 0 3 2 0 x 1 @2 esc", 3, 7, 298, 4004, 0x7A},
        {"y y 5 3 3 1 2 @2 esc", 3, 5, 199, 5996, 0x5A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const RecordedRun run(c.keys);
        const RecordingHost& h = run.host;
        const Stages& st = run.stages;
        ASSERT_EQ(h.retraces.size(), run.planned());
        const RetraceState& first_pass = h.retraces[st.dialogue];
        EXPECT_EQ(first_pass.device, c.device);
        EXPECT_EQ(first_pass.sb_irq, c.sb_irq);
        EXPECT_EQ(first_pass.rate_divisor, c.divisor);
        EXPECT_EQ(first_pass.rate_hz, c.rate_hz);
        for (std::uint32_t i = st.dialogue; i < st.dialogue + st.show_and_fade; ++i)
            ASSERT_EQ(int{h.retraces[i].irq_mask}, int{c.mask}) << "retrace " << i + 1;
    }
}

// Through the questions the keyboard's line is open; from the show's first pass to the
// fade-out's last the mask is the show's; then the intro unmasks every line, stops the
// player's timer and returns to text mode, and the end screen's pause and the exit find the
// machine so.
TEST(IntroExit, HandsTheMachineBackToDos) {
    struct Case {
        const char* keys;
        std::uint8_t show_mask;
        bool music;
    };
    const Case cases[] = {
        {"n n @5 esc", show_mask_keyboard_off, false},
        {"y y 3 1 9 @5 esc", 0x5A, true},
        {"y y 1 9 @5 esc", show_mask_keyboard_off, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const RecordedRun run(c.keys);
        const RecordingHost& h = run.host;
        const Stages& st = run.stages;
        ASSERT_EQ(h.retraces.size(), run.planned());
        for (std::uint32_t i = 0; i < h.retraces.size(); ++i) {
            const RetraceState& r = h.retraces[i];
            const bool in_show = i >= st.dialogue && i < st.dialogue + st.show_and_fade;
            ASSERT_EQ(int{r.video_mode}, int{in_show ? machine::mode_13h : machine::mode_text}) << "retrace " << i + 1;
            ASSERT_EQ(int{r.irq_mask}, in_show ? int{c.show_mask} : 0) << "retrace " << i + 1;
            ASSERT_EQ(r.player_playing, in_show && c.music) << "retrace " << i + 1;
        }
        EXPECT_TRUE(machine::pc.exited);
        EXPECT_EQ(int{machine::pc.exit_code}, 0);
        EXPECT_EQ(int{machine::pc.irq_mask}, 0);
        EXPECT_EQ(int{machine::pc.video_mode}, int{machine::mode_text});
        EXPECT_FALSE(sound::player_playing());
        // The end screen as it stays: the top 13 rows black on light grey, the rest light grey
        // on black.
        for (std::size_t cell = 0; cell < 2000; ++cell)
            ASSERT_EQ(int{machine::pc.text.cells[cell * 2 + 1]}, cell < 13 * 80 ? 0x70 : 0x07) << "cell " << cell;
    }
}
