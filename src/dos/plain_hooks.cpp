// SPDX-License-Identifier: GPL-2.0-or-later
// The plain DOS build watches nothing: the keyboard is the real one.
#include "dos/dos.h"

namespace dos {

void on_retrace() {}
void on_video_mode(std::uint8_t) {}
int scripted_key() { return -1; }
void before_exit() {}
void on_module_loaded(bool) {}

}  // namespace dos
