// SPDX-License-Identifier: GPL-2.0-or-later
// The DAC in the colour text modes: what a DOS program finds there at start and after it
// comes back from mode 13h. The 16 text colours come from registers 0..63 (the EGA's 64
// colours); the BIOS does not touch 64..255 on the way back to text mode.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "fresh_machine.h"
#include "machine/pc.h"

using machine::pc;
using testing_support::dac_colour;
using Rgb = std::array<std::uint8_t, 3>;

TEST(TextModeDac, EgaColoursBelow64AndTheRestAsMode13hLeftThem) {
    struct Case {
        int colour;
        Rgb at_start;        // power-on, in text mode
        Rgb after_mode_13h;  // text mode again after mode 13h and a write to the colour
    };
    const Case cases[] = {
        {0, {0, 0, 0}, {0, 0, 0}},
        {1, {0, 0, 42}, {0, 0, 42}},       // blue
        {6, {42, 42, 0}, {42, 42, 0}},     // register 6 is dark yellow; the brown of colour 6
                                           // is register 20 through the attribute controller
        {7, {42, 42, 42}, {42, 42, 42}},   // light grey
        {20, {42, 21, 0}, {42, 21, 0}},    // brown
        {56, {21, 21, 21}, {21, 21, 21}},  // dark grey
        {63, {63, 63, 63}, {63, 63, 63}},  // white
        {64, {0, 0, 0}, {5, 6, 7}},        // kept from mode 13h
        {200, {0, 0, 0}, {5, 6, 7}},
        {255, {0, 0, 0}, {5, 6, 7}},
    };
    pc = machine::Pc{};
    for (const Case& c : cases) EXPECT_EQ(dac_colour(c.colour), c.at_start) << "colour " << c.colour;

    machine::set_video_mode(machine::mode_13h);
    for (const Case& c : cases) {
        machine::dac_write_index(static_cast<std::uint8_t>(c.colour));
        for (int v : {5, 6, 7}) machine::dac_write_data(static_cast<std::uint8_t>(v));
    }
    machine::set_video_mode(machine::mode_text);
    for (const Case& c : cases) EXPECT_EQ(dac_colour(c.colour), c.after_mode_13h) << "colour " << c.colour;
}
