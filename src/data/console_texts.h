// SPDX-License-Identifier: GPL-2.0-or-later
// The texts the intro prints on the DOS console, each ending in '$' for the print service.
#pragma once

namespace data {

inline constexpr char cpu_question[] = "\n\rIs your CPU speed 20 Mhz or faster?(y/n)\n\r$";
inline constexpr char music_question[] =
    "Do you want the music on?(y/n)\r\n(It is going to eat up some CPU time...)\n\r$";

inline constexpr char device_menu[] =
    "Select sounddevice:\r\n1. Covox at LPT1\r\n2. Covox at LPT2\r\n3. SoundBlaster\r\n"
    "4. PC Speaker\r\n$";
inline constexpr char irq_menu[] = "Select SoundBlaster IRQ address:\r\n1. IRQ 5\r\n2. IRQ 7\r\n$";
inline constexpr char rate_menu[] =
    "Select mixing rate:\r\n"
    "1.  4000 Hz (20 Mhz 386 Sx, real SLOW 386 etc.)\r\n"
    "2.  6000 Hz        ' '\r\n"
    "3.  8000 Hz (25 Mhz 386 etc.)\r\n"
    "4. 10000 Hz\r\n"
    "5. 12000 Hz (33 Mhz 386, 25 Mhz 486 Sx etc.)\r\n"
    "6. 14000 Hz\r\n"
    "7. 16000 Hz (40 Mzh 386, Slow 486 etc.)\r\n"
    "8. 18000 Hz\r\n"
    "9. 20000 Hz (486)\r\n$";

}  // namespace data
