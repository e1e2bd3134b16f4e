// The module player's interface in the DOS build while it has no real-mode mixer: the
// intro's menus still choose device, IRQ and rate, the module is loaded from its file into
// memory of its own from DOS, and the show runs with the music silent (the VU levels stay
// at zero, so the glyph backgrounds stay dark).
#include "sound/player.h"

#include "dos/dos.h"

namespace sound {

std::atomic<std::uint16_t> device_number{0};
std::atomic<std::uint16_t> rate_divisor{75};
std::atomic<std::uint16_t> sb_irq{7};
std::atomic<std::uint16_t> sb_port{0x220};
std::atomic<std::uint16_t> master_volume{64};
std::array<std::atomic<std::uint16_t>, 4> vu_level{};

namespace {

bool playing = false;
std::uint16_t module_segment = 0;  // the module's block from DOS, 0: none
std::uint32_t module_bytes = 0;

}  // namespace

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
bool player_load_module(const char* name) {
    player_free_module();
    const int handle = dos::open_file(name);
    if (handle < 0) {
        dos::on_module_loaded(false);
        return false;
    }
    const std::uint32_t length = dos::file_length(handle);
    const std::uint32_t paragraphs = (length + 15) / 16;
    bool ok = length != 0 && paragraphs <= 0xFFFF;
    if (ok) {
        module_segment = dos::allocate_paragraphs(static_cast<std::uint16_t>(paragraphs));
        ok = module_segment != 0;
    }
    // In pieces of 32 KB, each to the segment where the last one ended.
    for (std::uint32_t done = 0; ok && done < length;) {
        const std::uint32_t left = length - done;
        const auto count = static_cast<std::uint16_t>(left < 0x8000 ? left : 0x8000);
        const auto segment = static_cast<std::uint16_t>(module_segment + done / 16);
        ok = dos::read_file_far(handle, segment, count) == count;
        done += count;
    }
    dos::close_file(handle);
    if (!ok) player_free_module();
    module_bytes = ok ? length : 0;
    dos::on_module_loaded(ok);
    return ok;
}

void player_start() { playing = true; }
void player_stop() { playing = false; }

void player_free_module() {
    if (module_segment != 0) dos::free_paragraphs(module_segment);
    module_segment = 0;
    module_bytes = 0;
}
bool player_playing() { return playing; }

}  // namespace sound
