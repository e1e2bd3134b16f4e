// The start palette, programmed once after the switch to mode 13h. Everything not set here
// keeps the mode switch's default, the stars' grey ramp 16..31 included.
#include "data/palette_table.h"
#include "machine/pc.h"
#include "shell/intro.h"

namespace shell {

namespace {

void write_table_colours(int first, int last) {
    machine::dac_write_index(static_cast<std::uint8_t>(first));
    for (int i = 3 * (first - 1); i < 3 * last; ++i)
        machine::dac_write_data(data::palette_table[static_cast<std::size_t>(i)]);
}

}  // namespace

void set_start_palette() {
    write_table_colours(1, 15);   // blue ramp, the scroller's middle band
    write_table_colours(32, 46);  // red ramp as the scroller's outer bands use it
    machine::dac_write_index(51);  // glyph backgrounds: black until the music lights them
    for (int i = 0; i < 15; ++i) machine::dac_write_data(0);
    write_table_colours(56, 80);  // text colours at full brightness
}

}  // namespace shell
