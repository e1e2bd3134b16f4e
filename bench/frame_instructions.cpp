// SPDX-License-Identifier: GPL-2.0-or-later
// A fixed number of frame passes, real or tight, for counting instructions under callgrind
// (bench/frame_vs_tight.sh): frame_instructions real|tight 0|1 FRAMES. With 1 the scroller
// runs. Prints the scroller's pixels a frame, for the per-pixel figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_tight.h"
#include "machine/pc.h"
#include "shell/intro.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "real") != 0 && std::strcmp(argv[1], "tight") != 0)) {
        std::fprintf(stderr, "usage: frame_instructions real|tight 0|1 FRAMES\n");
        return 2;
    }
    const bool real = std::strcmp(argv[1], "real") == 0;
    const bool scroller = std::atoi(argv[2]) != 0;
    const long frames = std::atol(argv[3]);
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    machine::set_video_mode(machine::mode_13h);
    shell::set_start_palette();
    shell::answers.fast_cpu = scroller ? 1 : 0;
    tight::reset();
    for (long f = 0; f < frames; ++f) {
        if (real) shell::frame_pass();
        else tight::frame_pass(scroller);
    }
    std::printf("%zu\n", tight::scroll_pixel_count());
    return 0;
}
