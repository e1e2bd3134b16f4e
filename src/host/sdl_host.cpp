// Placeholder until the window host lands.
#include "host/sdl_host.h"

#include "host/errors.h"

namespace host {

int run_window(const Options&, KeyScript) {
    throw HostError("the window is not built yet; use --headless");
}

}  // namespace host
