// A fresh emulated PC and intro state for each test, as at program start.
#pragma once

#include "machine/pc.h"
#include "shell/intro.h"

namespace testing_support {

inline void fresh_pc(std::uint8_t mode = machine::mode_13h) {
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    machine::set_video_mode(mode);
}

inline std::array<std::uint8_t, 3> dac_colour(int n) {
    const auto i = static_cast<std::size_t>(3 * n);
    const auto& d = machine::pc.dac.rgb;
    return {d[i], d[i + 1], d[i + 2]};
}

}  // namespace testing_support
