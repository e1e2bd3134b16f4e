// SPDX-License-Identifier: GPL-2.0-or-later
// The one picture type of the host: a frame of palette indices and its palette in 8-bit
// components, as the screen is shown, dumped, recorded and read back. The emulated screen
// becomes one the way the VGA's output shows it: mode 13h 320 x 200 through the DAC, text
// mode 720 x 400 in the 16 attribute colours with the cursor and blinking of that frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/screen/text_render.h"

namespace host {

using Rgb = std::array<std::uint8_t, 3>;

struct ScreenPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<Rgb> palette;
    // What the capture knows of how this picture differs from the one it captured into the
    // same object before: `serial` counts those captures (0: a picture made otherwise), and a
    // row whose entry in `same_rows` is 1 has the same pixels as then. Empty: nothing is
    // known, and a consumer that keeps the previous picture compares every row.
    std::uint64_t serial = 0;
    std::vector<std::uint8_t> same_rows;
};

// The VGA DAC's 6-bit component widened to 8 bits the way the card's output does it.
constexpr std::uint8_t widen_dac(std::uint8_t v) { return static_cast<std::uint8_t>((v << 2) | (v >> 4)); }

// The VGA's blinking: the cursor toggles every 8 frames, blinking characters every 16.
inline bool cursor_phase_on(std::uint32_t frame) { return (frame / 8) % 2 == 0; }
inline bool blink_phase_on(std::uint32_t frame) { return (frame / 16) % 2 == 0; }

// The emulated screen at retrace `frame` (counted from program start).
void capture_screen(std::uint32_t frame, ScreenPicture& out);

// The emulated screen captured retrace after retrace into one picture, for a consumer that
// keeps the picture before (the recording). The text screen is drawn again only where its
// cells, the cursor or the blink phase changed since, and the picture says which rows are
// as they were; a blinking cursor or character still blinks in every frame it should.
class ScreenCapture {
public:
    const ScreenPicture& capture(std::uint32_t frame);
    const ScreenPicture& picture() const { return picture_; }

private:
    void capture_text(std::uint32_t frame);

    ScreenPicture picture_;
    bool text_drawn_ = false;  // picture_ is the text screen drawn from what follows
    std::array<std::uint8_t, text_screen_bytes> cells_{};
    TextCursor cursor_{};
    bool blink_on_ = false;
};

}  // namespace host
