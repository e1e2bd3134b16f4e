// SPDX-License-Identifier: GPL-2.0-or-later
// The window host: SDL2 window and audio, the intro at the VGA's 70.086 Hz.
#pragma once

#include "host/key_script.h"
#include "host/options.h"

namespace host {

// Runs the intro in a window; returns the exit code. Throws HostError when no display is
// available.
int run_window(const Options& options, KeyScript script);

}  // namespace host
