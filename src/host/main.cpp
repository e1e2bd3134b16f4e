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

#ifdef STARWRITER_SDL_MAIN
// On Windows the exe starts in SDL2main's WinMain, which calls this main (renamed SDL_main
// by the header) with the command line converted to UTF-8.
#include <SDL_main.h>
#endif

int main(int argc, char** argv) {
    host::platform::prepare_console();
    const int code = host::run(host::platform::arguments(argc, argv));
    host::platform::restore_console();
    return code;
}
