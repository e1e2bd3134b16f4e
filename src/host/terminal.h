// SPDX-License-Identifier: GPL-2.0-or-later
// The console after the program: DOS left the end screen on it, so at the end of a run in a
// terminal the host prints it there, in colour.
#pragma once

namespace host {

// Prints the rows of the text screen up to the cursor to stdout as UTF-8 with ANSI colours,
// when stdout is a terminal or console (a console readied by platform::prepare_console).
void print_text_screen_to_terminal();

}  // namespace host
