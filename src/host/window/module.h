// SPDX-License-Identifier: GPL-2.0-or-later
// The window as a module of its own. The window needs SDL2 and the 45 libraries behind it;
// a headless run, a dump, --wav, --record or --help needs none of them, so on Linux the
// window is built as a loadable module (lib/starwriter/ beside bin/) that the program
// loads only when it opens a window. The module takes everything else (the host, the
// intro, the emulated PC) from the program itself, so there is one of each.
#pragma once

#include <cstddef>
#include <string>

#include "host/key_script.h"
#include "host/options.h"

namespace host {

// What the module exports under `window_module_symbol`. The program checks that the
// module was built with it before calling it: a module of another build would read the
// options with another layout.
struct WindowModule {
    int interface = 0;
    const char* version = nullptr;  // STARWRITER_VERSION
    std::size_t options_size = 0;
    std::size_t key_script_size = 0;
    int (*run_window)(const Options& options, KeyScript script) = nullptr;
};

inline constexpr int window_module_interface = 1;
inline constexpr const char* window_module_symbol = "starwriter_window_module";

// Runs the intro in a window, loading the window's module first where the window is one.
// Throws HostError (one line, exit 2) when the module is missing, unsafe to load or of
// another build, and whatever run_window throws.
int run_window_module(const Options& options, KeyScript script);

// Where the module is looked for: `relative` (the install's path from bin/ to the module)
// taken from the folder of `executable`, the program's own file as an absolute path with
// no links in it (as /proc/self/exe gives it).
std::string window_module_path(const std::string& executable, const std::string& relative);

}  // namespace host
