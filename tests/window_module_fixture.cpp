// SPDX-License-Identifier: GPL-2.0-or-later
// A window module of another build, for window_module_test: it exports the entry under the
// same name, with another version, and must never be called.
#include <cstdlib>

#include "host/window/module.h"

namespace {

int never_called(const host::Options&, host::KeyScript) { std::abort(); }

}  // namespace

extern "C" {
extern const host::WindowModule starwriter_window_module;
const host::WindowModule starwriter_window_module{host::window_module_interface, "0.0.0-another-build",
                                                  sizeof(host::Options), sizeof(host::KeyScript), &never_called};
}
