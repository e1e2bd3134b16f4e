// SPDX-License-Identifier: GPL-2.0-or-later
// A fresh emulated PC and effects, for the effects' tests: the machine, the tables and the
// effects are linked, the shell and the music are not.
#pragma once

#include "data/palette_table.h"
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

}  // namespace testing_support
