// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated screen taken as a picture, the way the VGA's output shows it.
#include "host/screen/picture.h"

#include <algorithm>
#include <cstring>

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

const ScreenPicture& ScreenCapture::capture(std::uint32_t frame) {
    ++picture_.serial;
    if (machine::pc.video_mode != machine::mode_13h) {
        capture_text(frame);
        return picture_;
    }
    // The frame buffer is compared by whoever keeps the picture before: nothing known here.
    text_drawn_ = false;
    picture_.same_rows.clear();
    capture_screen(frame, picture_);
    return picture_;
}

void ScreenCapture::capture_text(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    static_assert(sizeof pc.text.cells == text_screen_bytes);
    const TextCursor cursor{pc.text.cursor_row, pc.text.cursor_col, cursor_phase_on(frame)};
    const bool blink_on = blink_phase_on(frame);
    auto& same = picture_.same_rows;
    same.assign(text_image_h, 0);
    if (text_drawn_) {
        // A text row is drawn as before when its cells are, the cursor neither leaves nor
        // enters it nor blinks in it, and the blink phase is the same or none of its
        // characters blink.
        const auto cursor_in = [](const TextCursor& c, int row) { return c.visible && c.row == row; };
        const bool cursor_same =
            cursor.visible == cursor_.visible && cursor.row == cursor_.row && cursor.col == cursor_.col;
        bool all_same = true;
        for (int row = 0; row < text_rows; ++row) {
            const std::size_t at = static_cast<std::size_t>(row) * text_cols * 2;
            const std::uint8_t* now = pc.text.cells.data() + at;
            bool row_same = std::memcmp(now, cells_.data() + at, text_cols * 2) == 0;
            if (row_same && !cursor_same && (cursor_in(cursor, row) || cursor_in(cursor_, row))) row_same = false;
            if (row_same && blink_on != blink_on_)
                for (int col = 0; col < text_cols && row_same; ++col) row_same = (now[2 * col + 1] & 0x80) == 0;
            if (row_same) std::fill_n(same.begin() + static_cast<std::ptrdiff_t>(row) * text_cell_h, text_cell_h, 1);
            all_same = all_same && row_same;
        }
        if (all_same) return;  // the picture and its palette are as they were
    }
    std::memcpy(cells_.data(), pc.text.cells.data(), cells_.size());
    cursor_ = cursor;
    blink_on_ = blink_on;
    text_drawn_ = true;
    picture_.width = text_image_w;
    picture_.height = text_image_h;
    picture_.pixels.resize(static_cast<std::size_t>(text_image_w) * text_image_h);
    render_text_screen(cells_.data(), cursor, blink_on, picture_.pixels.data());
    picture_.palette.assign(text_palette_rgb.begin(), text_palette_rgb.end());
}

}  // namespace host
