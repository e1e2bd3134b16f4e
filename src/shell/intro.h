// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's entry and exit: the two questions, the music set-up, mode 13h and the start
// palette, the frame loop, and after Esc the fade-out and the way back to DOS.
#pragma once

#include <cstdint>

namespace shell {

struct Answers {
    std::uint8_t fast_cpu = 0;  // 1: the scroller runs
    std::uint8_t music_on = 0;  // 1: music set up, started, flashed and shut down
};

extern Answers answers;

inline constexpr std::uint16_t program_paragraphs = 5125;  // 82,000 bytes, PSP included
inline constexpr std::uint8_t show_irq_mask = 0x7A;        // keyboard (line 1) off
// After Esc: the fade-out's retraces (one palette step each, 63 down to 0), then the end
// screen's pause before the exit.
inline constexpr int fade_out_retraces = 63;
inline constexpr int end_pause_retraces = 120;

// The interrupt mask of the show: 0x7A (keyboard off), with the Sound Blaster's line left
// enabled while the card plays.
std::uint8_t show_mask();

// The whole program, from the first question to the exit call.
void intro_main();

// The stages of the show, in the order intro_main runs them.
void set_start_palette();
void frame_loop();
// One frame's drawing, as the frame loop does it before waiting for the retrace (the
// benchmarks and window tests draw frames without a retrace).
void draw_frame();
// One pass of the frame loop, ending with the retrace and the keyboard read; true when the
// port then reads Esc.
bool frame_pass();
void fade_out();

// Restores every piece of the intro's state to its value at program start (tests, and a
// host that runs the intro more than once).
void reset_intro_state();

}  // namespace shell
