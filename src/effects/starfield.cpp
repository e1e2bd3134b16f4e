// SPDX-License-Identifier: GPL-2.0-or-later
// The starfield's three operations. Stars are walked from 75 down to 0, as the show always
// did: where two stars meet on one pixel, that order decides which one is seen.
#include "effects/starfield.h"

#include "data/palette_table.h"
#include "machine/pc.h"

namespace effects {

Starfield starfield;

namespace {

// The low 10 bits of a coordinate as a signed number, -512..511.
int low10_signed(std::uint16_t v) { return static_cast<int>(v & 0x3FF) - static_cast<int>(v & 0x200) * 2; }

}  // namespace

// A star not drawn keeps no_pixel, the segment's last byte: past the 64,000 shown, nothing
// ever draws there, so writing it black changes nothing and the erase needs no test.
void erase_stars() {
    for (int i = data::star_count - 1; i >= 0; --i)
        machine::fb_write(starfield.stars[static_cast<std::size_t>(i)].last_offset, 0);
}

// The clipping and the test for text choose a pixel instead of leaving the loop early: a star
// off the screen or behind the text is aimed at no_pixel and written black there, so every
// star takes the same path and the compiler is free to use conditional moves.
void move_and_draw_stars(bool behind_text) {
    const unsigned index = starfield.motion_index;
    const auto dx = static_cast<std::uint16_t>(data::motion_dx(index));
    const auto dy = static_cast<std::uint16_t>(data::motion_dy(index));
    const auto dz = static_cast<std::uint16_t>(data::motion_dz(index));

    for (int i = data::star_count - 1; i >= 0; --i) {
        Star& s = starfield.stars[static_cast<std::size_t>(i)];
        // DOS: 16-bit wrap-around; uint16_t keeps it defined.
        const auto x = static_cast<std::uint16_t>(s.x + dx);
        const auto y = static_cast<std::uint16_t>(s.y + dy);
        auto z = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(s.z) + dz));
        // The depth wrap carries no remainder: stars that wrap together stay together.
        z = z < 0 ? std::int16_t{511} : (z > 511 ? std::int16_t{0} : z);
        s.x = x;
        s.y = y;
        s.z = z;

        const int depth = z + 80;
        // Division truncates toward zero, as the 8086's IDIV does.
        const int column = low10_signed(x) * 64 / depth + 160;
        const int row = low10_signed(y) * 64 / depth + 100;
        const bool on_screen = (static_cast<unsigned>(column) < 320) & (static_cast<unsigned>(row) < 200);
        auto offset = on_screen ? static_cast<std::uint16_t>(row * 320 + column) : no_pixel;
        // Reading no_pixel gives 0, so a star off the screen never counts as behind the text.
        const bool drawn = on_screen & !(behind_text & (machine::fb_read(offset) != 0));
        offset = drawn ? offset : no_pixel;
        // Sixteen depth bands of 32 onto the grey ramp, white nearest.
        const auto grey = static_cast<std::uint8_t>(data::grey_ramp.last - z / 32);
        machine::fb_write(offset, drawn ? grey : std::uint8_t{0});
        s.last_offset = offset;
    }
}

void advance_motion() {
    if (--starfield.motion_divider != 0) return;
    starfield.motion_divider = 3;
    if (--starfield.motion_index == 0) starfield.motion_index = 1990;
}

}  // namespace effects
