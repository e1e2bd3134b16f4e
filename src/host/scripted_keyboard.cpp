// SPDX-License-Identifier: GPL-2.0-or-later
// The scripted keyboard's timing: dialogue keys on demand, port bytes one a pass.
#include "host/scripted_keyboard.h"

#include "machine/pc.h"

namespace host {

void ScriptedKeyboard::on_retrace() {
    if (!machine::keyboard_irq_masked()) return;
    ++pass_;
    if (next_port_ < script_.port.size() && script_.port[next_port_].pass <= pass_)
        machine::keyboard_send(script_.port[next_port_++].byte);
}

bool ScriptedKeyboard::deliver_dialogue_key() {
    if (next_dialogue_ >= script_.dialogue.size()) return false;
    const KeyCode key = script_.dialogue[next_dialogue_++];
    machine::key_press(key.scan, key.character);
    machine::key_release(key.scan);
    return true;
}

}  // namespace host
