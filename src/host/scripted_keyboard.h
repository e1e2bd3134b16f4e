// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard of a --keys script, as both hosts play it to the emulated PC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "host/key_script.h"

namespace host {

// What the scripted keyboard does, shared by both hosts: dialogue keys on demand, port bytes
// from their frame-loop pass, one a pass, as a keyboard sends them: bytes due together wait
// their turn instead of overflowing the keyboard's 16-byte buffer.
class ScriptedKeyboard {
public:
    explicit ScriptedKeyboard(KeyScript script) : script_(std::move(script)) {}
    // Call at each retrace; counts the frame-loop passes (retraces with the keyboard masked).
    void on_retrace();
    // Delivers the next dialogue key; false when the script has none left.
    bool deliver_dialogue_key();
    std::uint64_t pass() const { return pass_; }

private:
    KeyScript script_;
    std::size_t next_dialogue_ = 0;
    std::size_t next_port_ = 0;
    std::uint64_t pass_ = 0;
};

}  // namespace host
