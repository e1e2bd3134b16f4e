// SPDX-License-Identifier: GPL-2.0-or-later
// starwriter: a DOS VGA intro re-created for today's computers.
#include <string>
#include <vector>

#include "host/run.h"

#ifdef STARWRITER_SDL_MAIN
// On Windows the exe starts in SDL2main's WinMain, which calls this main (renamed SDL_main
// by the header) with the command line converted to UTF-8.
#include <SDL_main.h>
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return host::run(args);
}
