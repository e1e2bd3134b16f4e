// SPDX-License-Identifier: GPL-2.0-or-later
// The scripted keyboard of `--keys`: whitespace-separated tokens. Before the first `@N`
// each token is one BIOS key for the dialogue; `@N` selects the N-th pass of the frame loop,
// and the tokens after it are bytes the keyboard port receives from that pass on, one a pass
// (a keyboard sends no faster than its controller is read).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/keys.h"
#include "shell/intro.h"

namespace host {

// Passes are counted in 64 bits: @N goes up to 2^32 - 1, and the release of an Esc pressed
// there, like the frames of the run that follow, come after it.
struct PortByte {
    std::uint64_t pass = 0;  // frame-loop pass (1 = first) from whose retrace the byte is due
    std::uint8_t byte = 0;
};

struct KeyScript {
    std::vector<KeyCode> dialogue;  // BIOS keys in order
    std::vector<PortByte> port;     // sorted by pass
    bool presses_esc = false;       // some port byte is 1, Esc's make code
    std::uint64_t esc_pass = 0;     // the first pass that reads Esc (0: none)

    // Retraces of a run that ends by this script: the questions and menus, the show up to
    // Esc, the fade-out and the end pause.
    std::uint64_t planned_frames() const {
        return esc_pass == 0 ? 0 : dialogue.size() + esc_pass + shell::fade_out_retraces + shell::end_pause_retraces;
    }
};

// Throws HostError naming the offending token.
KeyScript parse_key_script(std::string_view text);

}  // namespace host
