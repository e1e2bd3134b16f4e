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

void frame_loop() {
    for (;;) {
        effects::erase_stars();
        effects::step_text_writer();
        effects::move_and_draw_stars();
        effects::advance_motion();
        if (answers.fast_cpu != 0) {
            effects::feed_scroll_column();
            effects::shift_scroll_buffer();
            effects::draw_scroller();
        }
        if (answers.music_on != 0) sound::music_flash();
        machine::wait_retrace_start();
        if (machine::read_key_port() == scan_esc) return;
    }
}

}  // namespace shell
