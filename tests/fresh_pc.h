// SPDX-License-Identifier: GPL-2.0-or-later
// A fresh emulated PC and intro state for each test, as at program start.
#pragma once

#include "fresh_machine.h"
#include "machine/pc.h"
#include "shell/intro.h"

namespace testing_support {

inline void fresh_pc(std::uint8_t mode = machine::mode_13h) {
    shell::reset_intro_state();
    fresh_machine(mode);
}

}  // namespace testing_support
