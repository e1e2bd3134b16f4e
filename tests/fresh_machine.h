// SPDX-License-Identifier: GPL-2.0-or-later
// A fresh emulated PC alone, for the machine's own tests: nothing of the intro is linked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/pc.h"

namespace testing_support {

// The PC as at power-on, switched to `mode`.
inline void fresh_machine(std::uint8_t mode = machine::mode_13h) {
    machine::pc = machine::Pc{};
    machine::set_video_mode(mode);
}

inline std::array<std::uint8_t, 3> dac_colour(int n) {
    const auto i = static_cast<std::size_t>(3 * n);
    const auto& d = machine::pc.dac.rgb;
    return {d[i], d[i + 1], d[i + 2]};
}

}  // namespace testing_support
