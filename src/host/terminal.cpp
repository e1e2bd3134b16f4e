// SPDX-License-Identifier: GPL-2.0-or-later
// The end screen on the user's terminal.
#include "host/terminal.h"

#include <cstdio>
#include <string>

#include "host/platform/platform.h"
#include "host/screen/text_render.h"
#include "machine/pc.h"

namespace host {

void print_text_screen_to_terminal() {
    if (!platform::is_console(1)) return;
    const machine::Pc& pc = machine::pc;
    const std::string s = text_screen_to_ansi(pc.text.cells.data(), pc.text.cursor_row + 1);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace host
