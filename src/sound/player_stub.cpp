// Placeholder for the module player until libxmp is wired in: the variables and silent calls.
#include "sound/player.h"

namespace sound {

std::atomic<std::uint16_t> device_number{0};
std::atomic<std::uint16_t> rate_divisor{75};
std::atomic<std::uint16_t> sb_irq{7};
std::atomic<std::uint16_t> sb_port{0x220};
std::atomic<std::uint16_t> master_volume{64};
std::array<std::atomic<std::uint16_t>, 4> vu_level{};

void player_reset() {
    device_number = 0;
    rate_divisor = 75;
    sb_irq = 7;
    sb_port = 0x220;
    master_volume = 64;
    for (auto& v : vu_level) v = 0;
}
void player_setup_device() {}
bool player_load_module(const char*) { return false; }
void player_start() {}
void player_stop() {}
void player_free_module() {}
bool player_playing() { return false; }
// Adding half the divisor before the integer division rounds to the nearest hertz: a divisor of
// 108 gives (1193180 + 54) / 108 = 11048, where plain division would give 11047. The divisor must
// not be 0.
std::uint32_t player_rate_hz() { return (timer_clock_hz + rate_divisor / 2u) / rate_divisor; }
void player_render(std::uint8_t* out, std::size_t count) {
    // 0x80 is the midpoint of unsigned 8-bit samples, hence silence.
    for (std::size_t i = 0; i < count; ++i) out[i] = 0x80;
}

}  // namespace sound
