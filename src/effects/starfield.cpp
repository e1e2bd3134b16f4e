// The starfield's three operations. Stars are walked from 75 down to 0, as the show always
// did: where two stars meet on one pixel, that order decides which one is seen.
#include "effects/starfield.h"

#include "data/palette_table.h"
#include "machine/pc.h"

namespace effects {

Starfield starfield;

namespace {

// The low 10 bits of a coordinate as a signed number, -512..511.
int low10_signed(std::uint16_t v) { return static_cast<int>(v & 0x3FF) - ((v & 0x200) != 0 ? 1024 : 0); }

}  // namespace

void erase_stars() {
    for (int i = data::star_count - 1; i >= 0; --i) {
        const Star& s = starfield.stars[static_cast<std::size_t>(i)];
        if (s.last_offset != no_pixel) machine::fb_write(s.last_offset, 0);
    }
}

void move_and_draw_stars(bool behind_text) {
    const unsigned index = starfield.motion_index;
    const auto dx = static_cast<std::uint16_t>(data::motion_dx(index));
    const auto dy = static_cast<std::uint16_t>(data::motion_dy(index));
    const auto dz = static_cast<std::uint16_t>(data::motion_dz(index));

    for (int i = data::star_count - 1; i >= 0; --i) {
        Star& s = starfield.stars[static_cast<std::size_t>(i)];
        // DOS: 16-bit wrap-around; uint16_t keeps it defined.
        s.x = static_cast<std::uint16_t>(s.x + dx);
        s.y = static_cast<std::uint16_t>(s.y + dy);
        s.z = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(s.z) + dz));
        // The depth wrap carries no remainder: stars that wrap together stay together.
        if (s.z < 0) s.z = 511;
        if (s.z > 511) s.z = 0;

        const int depth = s.z + 80;
        // Division truncates toward zero, as the 8086's IDIV does.
        const int column = low10_signed(s.x) * 64 / depth + 160;
        if (column < 0 || column > 319) {
            s.last_offset = no_pixel;
            continue;
        }
        const int row = low10_signed(s.y) * 64 / depth + 100;
        if (row < 0 || row > 199) {
            s.last_offset = no_pixel;
            continue;
        }
        const auto offset = static_cast<std::uint16_t>(row * 320 + column);
        if (behind_text && machine::fb_read(offset) != 0) {
            s.last_offset = no_pixel;
            continue;
        }
        // Sixteen depth bands of 32 onto the grey ramp, white nearest.
        machine::fb_write(offset, static_cast<std::uint8_t>(data::grey_ramp.last - s.z / 32));
        s.last_offset = offset;
    }
}

void advance_motion() {
    if (--starfield.motion_divider != 0) return;
    starfield.motion_divider = 3;
    if (--starfield.motion_index == 0) starfield.motion_index = 1990;
}

}  // namespace effects
