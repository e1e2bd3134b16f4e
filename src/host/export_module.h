// SPDX-License-Identifier: GPL-2.0-or-later
// --export-module: the show's tune as a file for the user's own tracker.
#pragma once

#include <string>

namespace host {

// Writes the module to `path` ("-": standard output) and returns the exit code. An existing
// file is kept unless `force`, and then only a regular file is replaced. Throws HostError.
int export_module(const std::string& path, bool force);

}  // namespace host
