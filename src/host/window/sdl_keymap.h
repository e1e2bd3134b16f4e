// SPDX-License-Identifier: GPL-2.0-or-later
// The window's keys as the PC keyboard and its BIOS see them: each SDL key position becomes
// the set-1 make code the keyboard would send for it, and the character code the BIOS would
// queue with it (0 for keys without one: function keys, cursor keys, Alt combinations).
// The characters follow the user's layout where the layout gives a plain ASCII character,
// with Shift, Caps Lock, Ctrl and Num Lock applied as the BIOS does.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace host {

struct MappedKey {
    std::uint8_t scan = 0;       // set-1 make code; the break code is scan | 0x80
    std::uint8_t character = 0;  // BIOS character code
    bool extended = false;       // the keyboard sends 0xE0 before the make and the break code
    bool modifier = false;       // Shift, Ctrl, Alt, the locks: codes to the port, no BIOS key
};

// Nothing for keys the PC keyboard does not have.
std::optional<MappedKey> map_sdl_key(SDL_Scancode scancode, SDL_Keycode keycode, std::uint16_t mod);

}  // namespace host
