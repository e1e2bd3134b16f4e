// The module player's interface in the DOS build while it has no real-mode mixer: the
// intro's menus still choose device, IRQ and rate, and the show runs with the music
// silent (the VU levels stay at zero, so the glyph backgrounds stay dark).
#include "sound/player.h"

namespace sound {

std::atomic<std::uint16_t> device_number{0};
std::atomic<std::uint16_t> rate_divisor{75};
std::atomic<std::uint16_t> sb_irq{7};
std::atomic<std::uint16_t> sb_port{0x220};
std::atomic<std::uint16_t> master_volume{64};
std::array<std::atomic<std::uint16_t>, 4> vu_level{};

namespace {
bool playing = false;
}

void player_reset() {
    device_number = 0;
    rate_divisor = 75;
    sb_irq = 7;
    sb_port = 0x220;
    master_volume = 64;
    for (auto& v : vu_level) v = 0;
    playing = false;
}

void player_setup_device() {}
bool player_load_module(const char*) { return false; }
void player_start() { playing = true; }
void player_stop() { playing = false; }
void player_free_module() {}
bool player_playing() { return playing; }

}  // namespace sound
