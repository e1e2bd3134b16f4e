// SPDX-License-Identifier: GPL-2.0-or-later
// The window module's one export: the window host's entry, with what it was built with.
#include "host/window/module.h"
#include "host/window/sdl_host.h"

#ifndef STARWRITER_VERSION
#define STARWRITER_VERSION "0"
#endif

extern "C" {
// Looked up by name (window_module_symbol) when the module is loaded.
extern const host::WindowModule starwriter_window_module;
const host::WindowModule starwriter_window_module{host::window_module_interface, STARWRITER_VERSION,
                                                  sizeof(host::Options), sizeof(host::KeyScript), &host::run_window};
}
