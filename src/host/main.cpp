// SPDX-License-Identifier: GPL-2.0-or-later
// starwriter: a DOS VGA intro re-created for today's computers.
//
// On Windows the program is of the GUI subsystem, so that started from the Start menu it
// opens no console window of its own; started from a console it takes that console for
// --help, errors, the progress line and the end screen (platform::prepare_console).
#include <string>
#include <vector>

#include "host/platform/platform.h"
#include "host/run.h"

// SDL's Windows build renames main to SDL_main for a main of its own: this program starts
// itself (the arguments and the console are readied above SDL) and tells SDL so
// (SDL_SetMainReady).
#ifdef main
#undef main
#endif

int main(int argc, char** argv) {
    host::platform::prepare_console();
    const int code = host::run(host::platform::arguments(argc, argv));
    host::platform::restore_console();
    return code;
}
