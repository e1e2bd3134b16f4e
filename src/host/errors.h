// SPDX-License-Identifier: GPL-2.0-or-later
// Errors of the host, not of the intro: a bad option or key script, a file that cannot be
// written, keys that run out. Each ends the run with one line on stderr and exit code 2.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

inline constexpr int exit_usage = 2;

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace host
