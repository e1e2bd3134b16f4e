// SPDX-License-Identifier: GPL-2.0-or-later
// The end screen held in the window after the intro has exited, until a key, a click or
// closing the window.
#include "host/window/window_host.h"

#include <SDL.h>

#include <algorithm>

#include "host/screen/text_render.h"
#include "host/signals.h"
#include "host/window/sdl_keymap.h"
#include "machine/pc.h"

namespace host {

int SdlHost::hold_end_screen(int code) {
    machine::Pc& pc = machine::pc;
    if (pc.video_mode != machine::mode_text) return code;
    // DOS: the prompt begins a line of its own, below what the program printed.
    const std::uint8_t row = pc.text.cursor_row, col = pc.text.cursor_col;
    if (pc.text.cursor_col != 0) {
        pc.text.cursor_col = 0;
        pc.text.cursor_row = static_cast<std::uint8_t>(std::min(pc.text.cursor_row + 1, text_rows - 1));
    }
    const auto restore = [&] {
        pc.text.cursor_row = row;
        pc.text.cursor_col = col;
    };
    for (bool done = false; !done;) {
        ++frame_;  // the cursor's blink goes on counting retraces
        present_exact(presenter_->update(frame_));
        update_pointer();
        SDL_Event e;
        while (!done && SDL_PollEvent(&e) != 0) {
            if (on_window_event(e)) continue;
            switch (e.type) {
                case SDL_QUIT:
                case SDL_MOUSEBUTTONDOWN: done = true; break;
                case SDL_KEYDOWN: {
                    const SDL_Scancode sc = e.key.keysym.scancode;
                    const bool alt_enter = (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) &&
                                           (e.key.keysym.mod & KMOD_ALT) != 0;
                    if (e.key.repeat != 0) break;
                    if (alt_enter) toggle_fullscreen();
                    else if (sc == SDL_SCANCODE_F12) screenshot((e.key.keysym.mod & KMOD_SHIFT) != 0);
                    else if (const auto k = map_sdl_key(sc, e.key.keysym.sym, e.key.keysym.mod); !k || !k->modifier)
                        done = true;  // Shift, Ctrl and Alt alone do not end it
                    break;
                }
                default: break;
            }
        }
        if (const int sig = pending_signal.exchange(0); sig != 0) {
            restore();
            return 128 + sig;
        }
    }
    restore();
    return code;
}

}  // namespace host
