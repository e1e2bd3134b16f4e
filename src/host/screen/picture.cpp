// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated screen taken as a picture, the way the VGA's output shows it.
#include "host/screen/picture.h"

#include "host/screen/text_render.h"
#include "machine/pc.h"

namespace host {

void capture_screen(std::uint32_t frame, ScreenPicture& out) {
    const machine::Pc& pc = machine::pc;
    if (pc.video_mode == machine::mode_13h) {
        out.width = machine::screen_width;
        out.height = machine::screen_height;
        out.pixels.assign(pc.vga.begin(), pc.vga.begin() + 64000);
        out.palette.resize(256);
        for (std::size_t i = 0; i < 256; ++i)
            out.palette[i] = {widen_dac(pc.dac.rgb[3 * i]), widen_dac(pc.dac.rgb[3 * i + 1]),
                              widen_dac(pc.dac.rgb[3 * i + 2])};
    } else {
        out.width = text_image_w;
        out.height = text_image_h;
        out.pixels.resize(static_cast<std::size_t>(text_image_w) * text_image_h);
        const TextCursor cursor{pc.text.cursor_row, pc.text.cursor_col, cursor_phase_on(frame)};
        render_text_screen(pc.text.cells.data(), cursor, blink_phase_on(frame), out.pixels.data());
        out.palette.assign(text_palette_rgb.begin(), text_palette_rgb.end());
    }
}

}  // namespace host
