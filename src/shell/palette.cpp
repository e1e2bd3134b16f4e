// SPDX-License-Identifier: GPL-2.0-or-later
// The start palette, programmed once after the switch to mode 13h. Everything not set here
// keeps the mode switch's default, the stars' grey ramp 16..31 included.
#include "data/palette_table.h"
#include "machine/pc.h"
#include "shell/intro.h"

namespace shell {

namespace {

void write_table_colours(data::ColourRange colours) {
    machine::dac_write_index(static_cast<std::uint8_t>(colours.first));
    for (std::size_t i = 0; i < colours.table_bytes(); ++i)
        machine::dac_write_data(data::palette_table[colours.table_at() + i]);
}

}  // namespace

void set_start_palette() {
    write_table_colours(data::blue_ramp);
    // The red ramp as the scroller's outer bands use it: 47, the 64 one past the DAC's
    // range, is not written.
    write_table_colours({data::red_ramp.first, data::red_ramp.last - 1});
    // Glyph backgrounds: black until the music lights them.
    machine::dac_write_index(static_cast<std::uint8_t>(data::flash_colours.first));
    for (int i = 0; i < 3 * data::flash_colours.count(); ++i) machine::dac_write_data(0);
    write_table_colours(data::text_colours);  // at full brightness
}

}  // namespace shell
