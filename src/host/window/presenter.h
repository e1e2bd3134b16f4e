// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated screen in the window: the picture scaled into its 4:3 area, through the
// renderer or straight into the window's surface.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/window/screenshot.h"

struct SDL_Rect;
struct SDL_Renderer;
struct SDL_Surface;
struct SDL_Texture;
struct SDL_Window;

namespace host {

// The emulated screen in the window. The screen's picture (the same one the frame dumps
// hold) goes through its palette and is scaled into the 4:3 area of the window, with black
// bars around it: sharply (every VGA pixel the same size, soft at its edges by at most one
// pixel of the window) or nearest-neighbour (some rows and columns a pixel larger). With a graphics card the renderer
// does the scaling: a streaming texture at the mode's own resolution (320 x 200 or 720 x 400). Without one (no
// renderer, or OpenGL drawn in software, as under Xvfb or in many virtual machines) the scaling happens here, straight
// into the window's surface, which costs a fraction of what a software renderer would.
class WindowPresenter {
public:
    enum class Backend { renderer, surface };

    // `vsync`: the renderer's present waits for the display. Throws HostError.
    WindowPresenter(SDL_Window* window, bool vsync, Scaling scaling);
    ~WindowPresenter();
    WindowPresenter(const WindowPresenter&) = delete;
    WindowPresenter& operator=(const WindowPresenter&) = delete;

    // Takes the screen of retrace `frame` if it differs from the last one taken; true when
    // it did (or after invalidate()).
    bool update(std::uint32_t frame);
    // Builds the window's next picture, so that show() only hands it over.
    void prepare();
    void show();
    // The window was exposed or resized: the next prepare() draws all of it.
    void window_changed() { window_changed_ = true; }
    // The next update takes the screen whatever it is (after a lost render device, too).
    void invalidate() { valid_ = false; }
    void recreate_textures();
    // Whether presents wait for the display's vsync, and turning that off.
    bool vsync() const { return vsync_; }
    void disable_vsync();

    Backend backend() const { return backend_; }
    const char* backend_name() const;
    // The window's size in pixels (for the 4:3 area a screenshot shows).
    void output_size(int& width, int& height) const;
    const ScreenPicture& picture() const { return picture_; }

    // What the window's surface has sent the window system so far: each rectangle is one
    // request, whose pixels the window system copies; and the pixels drawn into the surface
    // for them (the soft rows between two source rows that both changed are drawn twice).
    struct Sent {
        std::uint64_t shows = 0, requests = 0, pixels = 0, drawn = 0;
    };
    const Sent& sent() const { return sent_; }

private:
    bool screen_changed(std::uint32_t frame) const;
    void remember_screen(std::uint32_t frame);
    void upload_texture();
    SDL_Texture* prescale(const PictureRect& area);
    void scale_into_surface();
    void draw_span(std::uint32_t* out, int ox0, int ox1, const std::uint8_t* src,
                   const std::array<std::uint32_t, 256>& lut) const;
    void merge_into_bands();

    SDL_Window* window_;
    Scaling scaling_;
    Scaling surface_scaling_ = Scaling::nearest;  // what the surface's pixel format allows
    Backend backend_ = Backend::renderer;
    SDL_Renderer* renderer_ = nullptr;
    std::string renderer_name_;
    bool vsync_ = false;
    SDL_Texture* graphics_ = nullptr;  // 320 x 200
    SDL_Texture* text_ = nullptr;      // 720 x 400
    SDL_Texture* shown_ = nullptr;
    SDL_Texture* prescaled_ = nullptr;  // sharp scaling: the picture at a whole scale
    int prescaled_w_ = 0, prescaled_h_ = 0;
    ScreenPicture picture_;
    std::array<std::uint32_t, 256> argb_{};

    // The surface backend: the 4:3 area, the maps between output and source pixels, and
    // what the surface shows, so that only what changed is drawn again.
    SDL_Surface* surface_ = nullptr;
    int surface_w_ = 0, surface_h_ = 0;
    PictureRect area_{};
    PictureRect map_area_{}, map_for_{};          // what the maps were made for
    SharpAxis map_x_, map_y_;                     // output column / row -> source ones
    std::vector<int> lo_x_, hi_x_, lo_y_, hi_y_;  // source column / row -> output ones
    int whole_x_ = 0;                             // k when each source column fills k output ones, else 0
    std::vector<std::uint32_t> span_rows_;        // a run's plain rows, drawn here and copied out
    std::vector<std::uint64_t> span_drawn_;       // which of their columns are drawn
    std::vector<std::uint8_t> drawn_pixels_;
    std::array<std::uint32_t, 256> drawn_lut_{};
    int drawn_width_ = 0, drawn_height_ = 0;
    std::vector<SDL_Rect> update_rects_;
    struct Run {  // output columns [ox0, ox1) of the output rows [oy0, oy1) that show source row sy
        int sy, ox0, ox1, oy0, oy1;
    };
    std::vector<Run> runs_;                              // what a frame draws, in the order it is drawn
    std::vector<std::size_t> rects_above_, rects_here_;  // for merging rectangles downwards
    std::vector<std::size_t> open_bands_;                // for merging them into bands
    bool full_update_ = true;
    Sent sent_;
    bool window_changed_ = true;

    // What the picture was made from.
    bool valid_ = false;
    std::uint8_t mode_ = 0;
    std::array<std::uint8_t, 768> dac_{};
    std::array<std::uint8_t, 4000> cells_{};
    std::uint8_t cursor_row_ = 0, cursor_col_ = 0;
    bool cursor_on_ = false, blink_on_ = false;
};
}  // namespace host
