// SPDX-License-Identifier: GPL-2.0-or-later
// A fresh emulated PC and effects, for the effects' tests: the machine, the tables and the
// effects are linked, the shell and the music are not.
#pragma once

#include "data/palette_table.h"
#include "data/star_tables.h"
#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "fresh_machine.h"

namespace testing_support {

inline void fresh_effects(std::uint8_t mode = machine::mode_13h) {
    data::palette_table = data::palette_table_start;
    effects::starfield = effects::Starfield{};
    effects::text_writer = effects::TextWriter{};
    effects::scroller = effects::Scroller{};
    fresh_machine(mode);
}

// Puts star n so that after the next move it sits at (x, y, z).
inline void place_star_for_next_move(std::size_t n, int x, int y, int z) {
    const unsigned i = effects::starfield.motion_index;
    auto& s = effects::starfield.stars[n];
    s.x = static_cast<std::uint16_t>(x - data::motion_dx(i));
    s.y = static_cast<std::uint16_t>(y - data::motion_dy(i));
    s.z = static_cast<std::int16_t>(z - data::motion_dz(i));
}

}  // namespace testing_support
