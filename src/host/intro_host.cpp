// SPDX-License-Identifier: GPL-2.0-or-later
// The intro's run on a host, and the way out of it.
#include "host/intro_host.h"

#include "shell/intro.h"

namespace host {

int run_intro_on(FileHost& host) {
    machine::pc.host = &host;
    const auto detach = [] { machine::pc.host = nullptr; };
    try {
        shell::intro_main();
    } catch (...) {
        detach();
        host.abort();
        throw;
    }
    detach();
    try {
        host.finish();
    } catch (...) {
        // An output that could not be finished: the others are not left half done either.
        host.abort();
        throw;
    }
    return machine::pc.exit_code;
}

}  // namespace host
