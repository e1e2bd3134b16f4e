// SPDX-License-Identifier: GPL-2.0-or-later
// starwriter: a DOS VGA intro re-created for today's computers.
#include <string>
#include <vector>

#include "host/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return host::run(args);
}
