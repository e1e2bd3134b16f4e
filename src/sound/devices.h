// SPDX-License-Identifier: GPL-2.0-or-later
// The sound devices of the device menu, as `device_number` holds them, and the interrupt
// lines the Sound Blaster menu offers.
#pragma once

#include <cstdint>

namespace sound {

inline constexpr std::uint16_t device_covox_lpt1 = 1;     // 8-bit DAC on the first parallel port
inline constexpr std::uint16_t device_covox_lpt2 = 2;     // ... and on the second
inline constexpr std::uint16_t device_sound_blaster = 3;  // at sb_port, on sb_irq
inline constexpr std::uint16_t device_pc_speaker = 4;
inline constexpr std::uint16_t device_count = 4;  // menu keys '1'..'4'

inline constexpr std::uint16_t sb_irq_menu_first = 5;   // the IRQ menu's key '1'
inline constexpr std::uint16_t sb_irq_menu_second = 7;  // its key '2', also the default

}  // namespace sound
