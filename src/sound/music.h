// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's side of its music: the temporary file, the device, IRQ and rate menus, the
// player calls in their order, and the flash that lights the glyph backgrounds with the
// third channel's VU level.
#pragma once

#include <array>
#include <cstdint>

#include "data/palette_table.h"

namespace sound {

struct MusicFlash {
    // The glyph background colour the flash lights, one of data::flash_colours.
    std::uint8_t flash_register = data::flash_colours.first;
    std::uint16_t last_vu = 0;  // the level of the latest flash write not kept black
};

extern MusicFlash music;

// Timer divisors of the rate menu's keys '1'..'9', from its rates 4,000 .. 20,000 Hz:
// 1,193,180 Hz / rate, rounded.
// clang-format off
inline constexpr std::array<std::uint16_t, 9> rate_table = {298, 199, 149, 119, 99, 85, 75, 66, 60};
// clang-format on

constexpr bool rate_table_matches_rates() {
    int sum = 0;
    for (std::size_t i = 0; i < rate_table.size(); ++i) {
        const long rate = 4000 + 2000 * static_cast<long>(i);
        if (rate_table[i] != (1193180 + rate / 2) / rate) return false;
        sum += rate_table[i];
    }
    return sum == 1150;
}
static_assert(rate_table.size() == 9 && rate_table_matches_rates());

inline constexpr const char* module_file_name = "fnt3.tmp";

void music_setup();
void music_start();
// Lights the flash colour with the third channel's VU level; kept black while
// `page_change` (a page fade or wipe) is under way.
void music_flash(bool page_change);
void music_shutdown();

}  // namespace sound
