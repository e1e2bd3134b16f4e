// SPDX-License-Identifier: GPL-2.0-or-later
// What the music's interrupt handlers (audio_irq.S) and the player share: a ring of device
// bytes that IRQ 0 plays one a sample, its positions, the device and its port, and the
// vectors the player saved. The handlers read and write these words whole; volatile keeps
// the compiler from holding them across an interrupt.
#pragma once

#include <cstdint>

namespace dos {
inline constexpr std::uint16_t audio_ring_bytes = 1024;  // a power of two, RING_MASK + 1 in the handler
}

extern "C" {

extern volatile std::uint8_t dos_audio_ring[dos::audio_ring_bytes];
extern volatile std::uint16_t dos_audio_play;       // the next byte IRQ 0 sends
extern volatile std::uint16_t dos_audio_fill;       // where the next mixed byte goes; = play: empty
extern volatile std::uint16_t dos_audio_low_water;  // IRQ 0 mixes when fewer are queued; 0: never
extern volatile std::uint8_t dos_audio_last;        // the byte sent last, sent again while empty
extern volatile std::uint8_t dos_audio_device;      // 1, 2: parallel-port DAC, 3: Sound Blaster, 4: speaker
extern volatile std::uint16_t dos_audio_port;       // the DAC's data port, the card's base, 42h; 0: none
extern volatile std::uint16_t dos_audio_divisor;    // the timer's, for the BIOS tick's share
extern volatile std::uint16_t dos_audio_tick_counts;
extern volatile std::uint16_t dos_audio_module_segment;  // GS while mixing
extern volatile std::uint8_t dos_audio_mixing;           // a mix is under way in the handler
extern volatile std::uint8_t dos_audio_sb_vector;        // the card's interrupt vector; 0: none taken
extern volatile std::uint16_t dos_audio_samples;         // interrupts so far, counting on through 65,535
// Samples a frame of the VGA's while the handler mixes (it then may cover a whole vertical
// retrace pulse, which the retrace wait makes up for); 0 otherwise.
extern volatile std::uint16_t dos_audio_frame_samples;
extern std::uint16_t dos_audio_old_timer[2];  // offset, segment
extern std::uint16_t dos_audio_old_sb[2];

// Saves the vectors and installs the handlers (interrupts off around it), and puts them back.
void dos_audio_install();
void dos_audio_restore();
// Called by the handler on its own stack, interrupts on: mixes until the ring holds enough.
void dos_audio_mix();
}
