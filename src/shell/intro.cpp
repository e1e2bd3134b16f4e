// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up and shut-down, in the order the intro always ran them.
#include "shell/intro.h"

#include "data/console_texts.h"
#include "data/end_screen.h"
#include "data/palette_table.h"
#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "machine/pc.h"
#include "sound/devices.h"
#include "sound/music.h"
#include "sound/player.h"

namespace shell {

Answers answers;

namespace {

// Any key but 'n' or 'N' is a yes, Esc and keys without a character included.
std::uint8_t ask(const char* question) {
    machine::print_text(question);
    const std::uint8_t key = machine::read_key();
    return (key == 'n' || key == 'N') ? 0 : 1;
}

}  // namespace

std::uint8_t show_mask() {
    if (answers.music_on != 0 && sound::device_number == sound::device_sound_blaster)
        return static_cast<std::uint8_t>(show_irq_mask & ~(1u << (sound::sb_irq & 7u)));
    return show_irq_mask;
}

void intro_main() {
    machine::resize_memory(program_paragraphs);
    answers.fast_cpu = ask(data::cpu_question);
    answers.music_on = ask(data::music_question);
    if (answers.music_on != 0) sound::music_setup();
    machine::set_video_mode(machine::mode_13h);
    set_start_palette();
    if (answers.music_on != 0) sound::music_start();
    // After the player's start, which leaves every line enabled. The sound card's output
    // needs its interrupt line, so the mask leaves the chosen card's line open.
    machine::set_irq_mask(show_mask());
    frame_loop();

    fade_out();
    machine::set_irq_mask(0);
    if (answers.music_on != 0) sound::music_shutdown();
    machine::set_video_mode(machine::mode_text);
    machine::print_text(data::end_screen);
    for (std::uint16_t cell = 0; cell < 13 * machine::text_columns; ++cell)
        machine::text_set_attribute(cell, 0x70);  // black on light grey
    for (int i = 0; i < end_pause_retraces; ++i) machine::wait_retrace_start();
    machine::dos_exit(0);
}

void reset_intro_state() {
    answers = Answers{};
    data::palette_table = data::palette_table_start;
    effects::starfield = effects::Starfield{};
    effects::text_writer = effects::TextWriter{};
    effects::scroller = effects::Scroller{};
    sound::music = sound::MusicFlash{};
    sound::player_reset();
}

}  // namespace shell
