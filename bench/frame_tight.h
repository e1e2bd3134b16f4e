// SPDX-License-Identifier: GPL-2.0-or-later
// A tight version of one frame of the show, for the benchmark to hold the real one against:
// the same stars, writer and scroller written the short way, on its own frame buffer and
// text colours, with raw pointers and precomputed pixel lists. It must give byte-identical
// frame buffers to the real pass (the benchmark checks that before it times anything).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tight {

struct Frame {
    std::array<std::uint8_t, 65536> screen{};  // the 64 KiB segment, as on the card
    std::array<std::uint8_t, 75> text_rgb{};   // colours 56..80 as the writer last wrote them
};

// Back to the state of a fresh show (mode 13h just set, nothing drawn).
void reset();
// One frame: erase the stars, step the writer, move and draw the stars, step the path and,
// with `scroller`, run the scroller.
void frame_pass(bool scroller);
const Frame& frame();
// How many pixels the scroller's three bands write each frame.
std::size_t scroll_pixel_count();

}  // namespace tight
