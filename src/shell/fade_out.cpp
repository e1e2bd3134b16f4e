// SPDX-License-Identifier: GPL-2.0-or-later
// The last 63 frames: the whole palette table darkens one step a frame while the stars fly
// on with the path step at which the show ended, the scroller keeps scrolling and the
// music's master volume goes down with the picture.
#include "data/palette_table.h"
#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/player.h"

namespace shell {

void fade_out() {
    effects::TextWriter& w = effects::text_writer;
    // Esc during a page change: the text was dark or half wiped; keep it dark.
    if (effects::page_change_under_way()) {
        const data::ColourRange text = data::text_colours;
        for (std::size_t i = 0; i < text.table_bytes(); ++i) data::palette_table[text.table_at() + i] = 0;
    }
    // The writer's page-change bytes serve as the fade's level and countdown.
    w.fade_level = 0;
    w.wipe_active = fade_out_retraces;
    do {
        machine::dac_write_index(1);
        for (std::uint8_t t : data::palette_table) {
            const int v = t - w.fade_level;
            machine::dac_write_data(static_cast<std::uint8_t>(v < 0 ? 0 : v > 63 ? 63 : v));
        }
        effects::erase_stars();
        // DOS: the fade's level lives in the writer's fade byte, so past level 32 the stars
        // stop going behind the text, as they do in a page fade.
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        if (answers.fast_cpu != 0) effects::run_scroller();
        ++w.fade_level;
        sound::master_volume = w.wipe_active;  // heard from the player's next row
        machine::wait_retrace_start();
    } while (--w.wipe_active != 0);
}

}  // namespace shell
