// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's music control: the module goes to a temporary file (the player loads only
// from files), the menus choose device, IRQ and rate, the player is started and stopped in
// its order, and each frame the third channel's VU level lights one glyph background colour.
#include "sound/music.h"

#include "data/console_texts.h"
#include "data/module.h"
#include "data/palette_table.h"
#include "machine/pc.h"
#include "sound/devices.h"
#include "sound/player.h"

namespace sound {

MusicFlash music;

namespace {

// Waits for a menu key from '1' to the `choices`-th digit and returns its number; other
// keys are ignored without a word. No echo.
std::uint8_t read_choice(std::size_t choices) {
    for (;;) {
        const std::uint8_t key = machine::read_key();
        if (key >= '1' && static_cast<std::size_t>(key - '0') <= choices) return static_cast<std::uint8_t>(key - '0');
    }
}

void set_colour(std::uint8_t colour, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    machine::dac_write_index(colour);
    machine::dac_write_data(r);
    machine::dac_write_data(g);
    machine::dac_write_data(b);
}

}  // namespace

void music_setup() {
    // DOS create truncates an existing file; the write covers the whole module at once.
    const int handle = machine::file_create(module_file_name);
    if (handle >= 0) {
        machine::file_write(handle, data::module_data, data::module_data_size);
        machine::file_close(handle);
    }

    machine::print_text(data::device_menu);
    const std::uint8_t device = read_choice(device_count);
    device_number = device;
    if (device == device_sound_blaster) {
        machine::print_text(data::irq_menu);
        sb_irq = read_choice(2) == 1 ? sb_irq_menu_first : sb_irq_menu_second;
    }
    machine::print_text(data::rate_menu);
    rate_divisor = rate_table[read_choice(rate_table.size()) - 1u];
    player_setup_device();
}

void music_start() {
    player_load_module(module_file_name);
    player_start();
}

void music_flash(bool page_change) {
    const std::uint16_t v = vu_level[2];  // read once: comparison, colour and last_vu agree
    if (v > music.last_vu) {
        set_colour(music.flash_register, 0, 0, 0);
        if (++music.flash_register > data::flash_colours.last)
            music.flash_register = static_cast<std::uint8_t>(data::flash_colours.first);
    }
    if (page_change) {
        set_colour(music.flash_register, 0, 0, 0);
        return;
    }
    const auto c = static_cast<std::uint8_t>(v > 63 ? 63 : v);
    set_colour(music.flash_register, c, c, 0);
    music.last_vu = v;
}

void music_shutdown() {
    player_stop();
    player_free_module();
    machine::file_delete(module_file_name);
}

}  // namespace sound
