// The intro's side of its music: the temporary file, the device, IRQ and rate menus, the
// player calls in their order, and the flash that lights the glyph backgrounds with the
// third channel's VU level.
#pragma once

#include <array>
#include <cstdint>

namespace sound {

struct MusicFlash {
    std::uint8_t flash_register = 51;  // the glyph background colour the flash lights, 51..55
    std::uint16_t last_vu = 0;         // the level of the latest flash write not kept black
};

extern MusicFlash music;

// Timer divisors of the rate menu's keys '1'..'9' (4,000 .. 20,000 Hz).
// clang-format off
inline constexpr std::array<std::uint16_t, 9> rate_table = {298, 199, 149, 119, 99, 85, 75, 66, 60};
// clang-format on

inline constexpr const char* module_file_name = "fnt3.tmp";

void music_setup();
void music_start();
void music_flash();
void music_shutdown();

}  // namespace sound
