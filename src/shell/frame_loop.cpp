// SPDX-License-Identifier: GPL-2.0-or-later
// The show: one pass per vertical retrace until the keyboard port reads Esc. The order is
// the point: stars erased before anything draws, the writer before the stars (so they pass
// behind the text), the scroller after them (it covers them), the flash after the writer
// has set this frame's page-change state, and the keyboard read after the retrace.
#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/music.h"

namespace shell {

namespace {
constexpr std::uint8_t scan_esc = 1;
}

void draw_frame() {
    effects::erase_stars();
    effects::step_text_writer();
    effects::move_and_draw_stars(effects::stars_go_behind_text());
    effects::advance_motion();
    if (answers.fast_cpu != 0) effects::run_scroller();
    if (answers.music_on != 0) sound::music_flash(effects::page_change_under_way());
}

bool frame_pass() {
    draw_frame();
    machine::wait_retrace_start();
    return machine::read_key_port() == scan_esc;
}

void frame_loop() {
    while (!frame_pass()) {
    }
}

}  // namespace shell
