// SPDX-License-Identifier: GPL-2.0-or-later
// The window on the desktop: fitted to the usable area, fullscreen and back, and the
// pointer hidden over the picture.
#include "host/window/window_host.h"

#include <SDL.h>

#include <algorithm>

#include "host/window/screenshot.h"

namespace host {

// Fullscreen: no pointer over the picture. In a window it goes after two seconds still.
void SdlHost::update_pointer() {
    const bool full = (SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN) != 0;
    const bool show = !full && SDL_GetTicks() - pointer_moved_ms_ < 2000;
    if (show == pointer_shown_) return;
    SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
    pointer_shown_ = show;
}

// A window larger than the usable desktop (without panels, with the window's frame) would
// open partly off the screen, its title bar out of reach: it gets the largest whole scale
// of 320 x 240 that fits (or the largest 4:3 size, below 320 x 240), centred.
void SdlHost::fit_to_desktop() {
    const int display = std::max(SDL_GetWindowDisplayIndex(window_.get()), 0);
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0 || usable.w <= 0 || usable.h <= 0) return;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window_.get(), &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    const int room_w = usable.w - left - right, room_h = usable.h - top - bottom;
    int w = 0, h = 0;
    SDL_GetWindowSize(window_.get(), &w, &h);
    if (room_w <= 0 || room_h <= 0 || (w <= room_w && h <= room_h)) return;
    int fit_w = 0, fit_h = 0;
    const int n = std::min(room_w / 320, room_h / 240);
    if (n >= 1) {
        fit_w = n * 320;
        fit_h = n * 240;
    } else {
        const PictureRect r = picture_rect(room_w, room_h);
        fit_w = r.w;
        fit_h = r.h;
    }
    if (asked_w_ == 0) {
        asked_w_ = w;
        asked_h_ = h;
    }
    room_w_ = room_w;
    room_h_ = room_h;
    SDL_SetWindowSize(window_.get(), fit_w, fit_h);
    SDL_SetWindowPosition(window_.get(), usable.x + left + (room_w - fit_w) / 2, usable.y + top + (room_h - fit_h) / 2);
    dirty_ = true;
    presenter_->window_changed();
}

// The window's frame is known once the manager has set it (SDL keeps it from the window's
// properties, so asking costs no round trip to the display).
void SdlHost::fit_framed() {
    if ((SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN) != 0) return;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window_.get(), &top, &left, &bottom, &right) != 0) return;
    if (top == 0 && left == 0 && bottom == 0 && right == 0) return;
    fitted_framed_ = true;
    int w = 0, h = 0;
    SDL_GetWindowSize(window_.get(), &w, &h);
    fit_to_desktop();
    int fitted_w = 0, fitted_h = 0;
    SDL_GetWindowSize(window_.get(), &fitted_w, &fitted_h);
    if (frame_ > 10 && (fitted_w != w || fitted_h != h)) report_fit();  // the report was before the frame
}

void SdlHost::report_fit() {
    if (asked_w_ == 0) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(window_.get(), &w, &h);
    std::fprintf(stderr, "starwriter: a %d x %d window does not fit the desktop (%d x %d usable); it is %d x %d\n",
                 asked_w_, asked_h_, room_w_, room_h_, w, h);
}

void SdlHost::toggle_fullscreen() {
    const bool full = (SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN) != 0;
    SDL_SetWindowFullscreen(window_.get(), full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    dirty_ = true;
    presenter_->window_changed();
}

}  // namespace host
