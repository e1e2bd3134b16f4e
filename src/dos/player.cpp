// SPDX-License-Identifier: GPL-2.0-or-later
// The module player on a real DOS PC: the intro's player variables and calls over our own
// replay and mixer (sound/modplayer), played from the timer interrupt. IRQ 0 is reprogrammed
// to rate_divisor, so it fires once a sample and sends the next byte to the chosen device:
// an 8-bit DAC on a parallel port, the Sound Blaster's direct DAC, or the PC speaker's pulse
// width; when fewer than a quarter of the ring's bytes wait, the handler mixes the next
// blocks with interrupts enabled. The BIOS keeps its 18.2 Hz tick through the handler.
//
// The module lives in a block of its own from DOS, outside the data segment, and the mixer
// reads it through GS (the handler loads it; the calls from the intro switch it around).
//
// The trace test build mixes in lockstep with the retraces instead (dos::audio_lockstep, the
// samples due by each retrace at the rate, as the native headless host renders them) and the
// handler only plays what was mixed: the VU levels then change on the same retrace as in the
// native build, whatever the emulator's timing.
#include "sound/player.h"
#include "dos/audio.h"
#include "dos/dos.h"
#include "machine/pc.h"
#include "sound/modplayer/modplayer.h"

extern "C" {
volatile std::uint8_t dos_audio_ring[dos::audio_ring_bytes] = {};
volatile std::uint16_t dos_audio_play = 0;
volatile std::uint16_t dos_audio_fill = 0;
volatile std::uint16_t dos_audio_low_water = 0;
volatile std::uint8_t dos_audio_last = 0x80;
volatile std::uint8_t dos_audio_device = 0;
volatile std::uint16_t dos_audio_port = 0;
volatile std::uint16_t dos_audio_divisor = 0;
volatile std::uint16_t dos_audio_tick_counts = 0;
volatile std::uint16_t dos_audio_module_segment = 0;
volatile std::uint8_t dos_audio_mixing = 0;
volatile std::uint8_t dos_audio_sb_vector = 0;
volatile std::uint16_t dos_audio_samples = 0;
volatile std::uint16_t dos_audio_frame_samples = 0;
std::uint16_t dos_audio_old_timer[2] = {};
std::uint16_t dos_audio_old_sb[2] = {};
}

namespace sound {

namespace {

namespace mp = modplayer;
using machine::inb;
using machine::outb;

constexpr std::uint16_t device_lpt2 = 2;
constexpr std::uint16_t device_sb = 3;
constexpr std::uint16_t device_speaker = 4;
constexpr std::uint8_t silence = 0x80;
constexpr std::uint16_t block_bytes = 64;
// The handler mixes when fewer than this many bytes wait, up to a block more: between 13
// and 20 ms from mixing to hearing at 20 kHz, 32 to 48 ms at 8 kHz.
constexpr std::uint16_t low_water_bytes = 256;
// The module starts one paragraph into its block: offset 0 through GS would be a null pointer.
constexpr std::uint16_t module_offset = 16;
constexpr std::uint32_t module_max_bytes = 0x10000 - module_offset;

mp::Player core;

struct Output {
    std::uint16_t device = 0;    // latched by player_setup_device
    std::uint16_t port = 0;      // 0: the device has no port (no such printer port)
    std::uint16_t divisor = 75;  // latched by player_start
    bool installed = false;      // the handlers and the timer rate are ours
    bool lockstep = false;
};
Output output;

std::uint16_t module_segment = 0;  // the module's block from DOS, 0: none
bool playing = false;

std::uint16_t segment_gs() {
    std::uint16_t s;
    asm volatile("movw %%gs, %0" : "=r"(s));
    return s;
}
void set_segment_gs(std::uint16_t s) { asm volatile("movw %0, %%gs" : : "r"(s) : "memory"); }

void disable_interrupts() { asm volatile("cli" : : : "memory"); }
void enable_interrupts() { asm volatile("sti" : : : "memory"); }

// A word of the BIOS data area at 0040:offset.
std::uint16_t bios_word(std::uint16_t offset) {
    std::uint16_t v;
    asm volatile("pushw %%es\n\tmovw $0x40, %%ax\n\tmovw %%ax, %%es\n\tmovw %%es:(%%bx), %0\n\tpopw %%es"
                 : "=r"(v)
                 : "b"(offset)
                 : "ax", "memory");
    return v;
}

void set_timer_divisor(std::uint16_t divisor) {
    outb(0x43, 0x36);  // channel 0, low then high byte, mode 3
    outb(0x40, static_cast<std::uint8_t>(divisor & 0xFF));
    outb(0x40, static_cast<std::uint8_t>(divisor >> 8));
}

// The Sound Blaster's DSP: a write waits for bit 7 of base+0Ch to clear, a bounded while, so
// that a missing card cannot hang the PC.
void sb_write(std::uint16_t base, std::uint8_t value) {
    for (int i = 0; i < 1000 && (inb(static_cast<std::uint16_t>(base + 0x0C)) & 0x80) != 0; ++i) {
    }
    outb(static_cast<std::uint16_t>(base + 0x0C), value);
}

// Reset: 1 then 0 to base+6 at least 3 us apart; the DSP answers AAh at base+0Ah.
bool sb_reset(std::uint16_t base) {
    outb(static_cast<std::uint16_t>(base + 6), 1);
    for (int i = 0; i < 16; ++i) inb(static_cast<std::uint16_t>(base + 6));  // about 1 us each
    outb(static_cast<std::uint16_t>(base + 6), 0);
    for (int i = 0; i < 2000; ++i)
        if ((inb(static_cast<std::uint16_t>(base + 0x0E)) & 0x80) != 0 &&
            inb(static_cast<std::uint16_t>(base + 0x0A)) == 0xAA)
            return true;
    return false;
}

// The speaker's timer channel counts at most 256 clocks a sample here (its count is a byte).
std::uint16_t speaker_clocks() { return output.divisor < 256 ? output.divisor : 256; }

// A mixed byte as the device takes it: the speaker's count is the time it is held low, so
// the louder the sample the shorter the count (1 .. clocks; 256 goes out as 0).
std::uint8_t device_byte(std::uint8_t mixed) {
    if (output.device != device_speaker) return mixed;
    const std::uint16_t clocks = speaker_clocks();
    const auto level = static_cast<std::uint16_t>(mixed * clocks / 256);
    return static_cast<std::uint8_t>((clocks - level) & 0xFF);
}

// The byte the native player gives for the same mix: the speaker makes as many levels as the
// timer counts per sample.
std::uint8_t heard_byte(std::uint8_t mixed) {
    if (output.device != device_speaker) return mixed;
    const std::uint32_t d = output.divisor < 2 ? 2 : output.divisor;
    const std::uint32_t level = mixed * d / 256;
    return static_cast<std::uint8_t>(level * 255 / (d - 1));
}

// Mixes `count` bytes to `out` with the intro's master volume, and publishes the VU levels.
// GS must hold the module's segment.
void mix_into(std::uint8_t* out, std::uint16_t count) {
    core.master_volume = master_volume;
    mp::render(core, out, count);
    for (int c = 0; c < mp::channels; ++c) vu_level[static_cast<std::size_t>(c)] = core.vu_level[c];
}

std::uint16_t queued() {
    return static_cast<std::uint16_t>((dos_audio_fill - dos_audio_play) & (dos::audio_ring_bytes - 1));
}

// Sends the device its silence and lets it go.
void silence_device() {
    switch (output.device) {
        case device_sb:
            sb_write(output.port, 0x10);
            sb_write(output.port, silence);
            sb_write(output.port, 0xD3);  // speaker off
            break;
        case device_speaker:
            outb(0x61, static_cast<std::uint8_t>(inb(0x61) & ~3u));  // gate and speaker off
            outb(0x43, 0xB6);  // channel 2 back to the square wave the BIOS beeps with
            break;
        default:
            if (output.port != 0) outb(output.port, silence);
            break;
    }
}

}  // namespace

void player_reset() {
    player_stop();
    reset_player_variables();
}

void player_setup_device() {
    output.device = device_number;
    switch (output.device) {
        case 1:
        case device_lpt2:
            // The BIOS's printer-port list: LPT1 at 0040:0008, LPT2 at 0040:000A; 0 when absent.
            output.port = bios_word(static_cast<std::uint16_t>(0x08 + 2 * (output.device - 1)));
            break;
        case device_sb: output.port = sb_port; break;
        case device_speaker: output.port = 0x42; break;
        default: output.port = 0; break;
    }
}

bool player_load_module(const char* name) {
    player_free_module();
    const int handle = dos::open_file(name);
    if (handle < 0) {
        dos::on_module_loaded(false);
        return false;
    }
    const std::uint32_t length = dos::file_length(handle);
    bool ok = length != 0 && length <= module_max_bytes;
    if (ok) {
        module_segment = dos::allocate_paragraphs(static_cast<std::uint16_t>((module_offset + length + 15) / 16));
        ok = module_segment != 0;
    }
    // In pieces of 32 KB, each to the segment where the last one ended.
    for (std::uint32_t done = 0; ok && done < length;) {
        const std::uint32_t left = length - done;
        const auto count = static_cast<std::uint16_t>(left < 0x8000 ? left : 0x8000);
        const auto segment = static_cast<std::uint16_t>(module_segment + (module_offset + done) / 16);
        ok = dos::read_file_far(handle, segment, count) == count;
        done += count;
    }
    dos::close_file(handle);
    if (ok) {
        const std::uint16_t gs = segment_gs();
        set_segment_gs(module_segment);
        ok = mp::load(core, reinterpret_cast<mp::ModuleBytes>(static_cast<std::uintptr_t>(module_offset)), length);
        set_segment_gs(gs);
    }
    if (!ok) player_free_module();
    dos::on_module_loaded(ok);
    return ok;
}

void player_start() {
    player_stop();
    if (!core.loaded || module_segment == 0) return;
    output.divisor = rate_divisor;
    output.lockstep = dos::audio_lockstep_build;
    mp::start(core, mp::rate_for_divisor(output.divisor));
    for (auto& v : vu_level) v = 0;  // the song starts from silence

    if (output.device == device_sb) {
        if (!sb_reset(output.port)) output.port = 0;        // no card answers: played unheard
        if (output.port != 0) sb_write(output.port, 0xD1);  // speaker on
    } else if (output.device == device_speaker) {
        outb(0x43, 0x90);  // channel 2, low byte only, mode 0: output low for the count
        outb(0x61, static_cast<std::uint8_t>(inb(0x61) | 3u));  // gate on, speaker from the timer
    }

    disable_interrupts();
    dos_audio_play = 0;
    dos_audio_fill = 0;
    dos_audio_last = device_byte(silence);
    dos_audio_device = static_cast<std::uint8_t>(output.device);
    dos_audio_port = output.port;
    dos_audio_divisor = output.divisor;
    dos_audio_tick_counts = 0;
    dos_audio_module_segment = module_segment;
    dos_audio_mixing = 0;
    dos_audio_low_water = output.lockstep ? 0 : low_water_bytes;
    // 25,175,000 / (800 x 449) Hz: rate x 1796 / 125875 samples a frame.
    dos_audio_frame_samples =
        output.lockstep ? 0 : static_cast<std::uint16_t>(mp::rate_for_divisor(output.divisor) * 1796 / 125875);
    dos_audio_sb_vector = output.device == device_sb && output.port != 0
                              ? static_cast<std::uint8_t>(sb_irq < 8 ? 8 + sb_irq : 0x70 + (sb_irq - 8))
                              : 0;
    dos_audio_install();
    set_timer_divisor(output.divisor);
    output.installed = true;
    outb(0x21, 0);  // every line of the master controller open
    playing = true;
    enable_interrupts();
}

void player_stop() {
    if (output.installed) {
        disable_interrupts();
        set_timer_divisor(0);  // 65,536: the BIOS's 18.2 Hz
        dos_audio_restore();
        dos_audio_frame_samples = 0;
        output.installed = false;
        enable_interrupts();
        silence_device();
    }
    mp::stop(core);
    playing = false;
}

void player_free_module() {
    player_stop();
    core.loaded = false;
    if (module_segment != 0) dos::free_paragraphs(module_segment);
    module_segment = 0;
}

bool player_playing() { return playing; }

}  // namespace sound

namespace dos {

void audio_lockstep(std::uint8_t* heard, std::uint16_t count) {
    using namespace sound;
    if (!playing || count == 0) return;
    const std::uint16_t gs = segment_gs();
    set_segment_gs(module_segment);
    mix_into(heard, count);
    set_segment_gs(gs);
    // What fits goes to the ring for the device; the rest the interrupt would not reach in time.
    for (std::uint16_t i = 0; i < count && queued() < audio_ring_bytes - 1; ++i) {
        dos_audio_ring[dos_audio_fill] = device_byte(heard[i]);
        dos_audio_fill = static_cast<std::uint16_t>((dos_audio_fill + 1) & (audio_ring_bytes - 1));
    }
    for (std::uint16_t i = 0; i < count; ++i) heard[i] = heard_byte(heard[i]);
}

}  // namespace dos

// The timer handler's mix: whole blocks at the fill position until the ring holds enough.
extern "C" void dos_audio_mix() {
    using namespace sound;
    std::uint8_t block[block_bytes];
    while (queued() < low_water_bytes + block_bytes) {
        mix_into(block, block_bytes);
        const std::uint16_t at = dos_audio_fill;
        for (std::uint16_t i = 0; i < block_bytes; ++i) dos_audio_ring[at + i] = device_byte(block[i]);
        dos_audio_fill = static_cast<std::uint16_t>((at + block_bytes) & (dos::audio_ring_bytes - 1));
    }
}
