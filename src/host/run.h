// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the program as the command line asks for it.
#pragma once

#include <string>
#include <vector>

namespace host {

// Returns the process exit code: the intro's (always 0), or 2 for a host error, after
// printing it as one line on stderr.
int run(const std::vector<std::string>& args);

}  // namespace host
