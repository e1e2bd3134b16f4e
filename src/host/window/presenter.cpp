// SPDX-License-Identifier: GPL-2.0-or-later
// The window's picture: the renderer, or the window's surface where the processor would
// draw OpenGL itself; the textures, and the update rectangles the surface sends.
#include "host/window/presenter.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dirent.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <dlfcn.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/errors.h"
#include "host/screen/text_render.h"
#include "host/window/screenshot.h"
#include "machine/pc.h"

namespace host {

namespace {

// OpenGL drawn by the processor (Mesa's llvmpipe and softpipe, as under Xvfb or in virtual
// machines) costs far more than scaling the picture here. A renderer the user asked for by
// name through SDL_RENDER_DRIVER is kept, unless it is SDL's own software renderer.
bool drawn_in_software(SDL_Renderer* renderer) {
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    const std::string name = info.name != nullptr ? info.name : "";
    if (name == "software") return true;
    if (SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr || name.rfind("opengl", 0) != 0) return false;
    using GetString = const unsigned char* (*)(unsigned);
    void* address = SDL_GL_GetProcAddress("glGetString");
    if (address == nullptr) return false;
    GetString get_string = nullptr;
    std::memcpy(&get_string, &address, sizeof get_string);
    const unsigned char* gl_renderer = get_string(0x1F01);  // GL_RENDERER
    if (gl_renderer == nullptr) return false;
    const std::string gl = reinterpret_cast<const char*>(gl_renderer);
    for (const char* soft : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (gl.find(soft) != std::string::npos) return true;
    return false;
}

// Whether a graphics card could draw for this process: a DRM render node (or NVIDIA's own
// device) it may open. Without one, OpenGL can only be drawn by the processor.
bool graphics_device_present() {
#ifdef _WIN32
    return true;
#else
    for (const char* device : {"/dev/nvidiactl"}) {
        const int fd = ::open(device, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    DIR* dri = ::opendir("/dev/dri");
    if (dri == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dri)) {
        if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
        const std::string path = std::string("/dev/dri/") + entry->d_name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            found = true;
            break;
        }
    }
    ::closedir(dri);
    return found;
#endif
}

// An X server that lets its clients draw on the graphics card offers DRI3 or DRI2; one that
// does not (a virtual frame buffer, a remote display) leaves OpenGL to the processor here.
// Xlib is the one SDL has loaded already; no other display system is asked.
bool x_server_renders_directly(SDL_Window* window) {
    SDL_SysWMinfo wm{};
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE) return true;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (wm.subsystem != SDL_SYSWM_X11 || wm.info.x11.display == nullptr) return true;
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (xlib == nullptr) return true;
    using QueryExtension = int (*)(Display*, const char*, int*, int*, int*);
    QueryExtension query = nullptr;
    void* address = ::dlsym(xlib, "XQueryExtension");
    std::memcpy(&query, &address, sizeof query);
    bool direct = true;
    if (query != nullptr) {
        int opcode = 0, event = 0, error = 0;
        direct = query(wm.info.x11.display, "DRI3", &opcode, &event, &error) != 0 ||
                 query(wm.info.x11.display, "DRI2", &opcode, &event, &error) != 0;
    }
    ::dlclose(xlib);
    return direct;
#else
    return true;
#endif
}

// Asking SDL for an accelerated renderer loads the OpenGL stack, and where no graphics card
// draws it that is Mesa's software rasteriser (some 60 MB and a thread per core), which the
// host would only drop again for the window's surface and which would stay loaded all the
// same. So without a card the renderer is not asked for at all; a renderer the user names
// through SDL_RENDER_DRIVER is always tried.
bool worth_asking_for_renderer(SDL_Window* window) {
    if (SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr) return true;
    return graphics_device_present() && x_server_renders_directly(window);
}

}  // namespace

WindowPresenter::WindowPresenter(SDL_Window* window, bool vsync, Scaling scaling) : window_(window), scaling_(scaling) {
    // Textures are drawn nearest-neighbour; sharp scaling smooths only its last step.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    // The window's surface is the window system's own image, not an OpenGL texture.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");

    const Uint32 vsync_flag = vsync ? Uint32{SDL_RENDERER_PRESENTVSYNC} : 0u;
    if (worth_asking_for_renderer(window))
        renderer_ = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | vsync_flag);
    if (renderer_ != nullptr && drawn_in_software(renderer_)) {
        SDL_DestroyRenderer(renderer_);
        renderer_ = nullptr;
    }
    if (renderer_ == nullptr) {
        surface_ = SDL_GetWindowSurface(window);
        if (surface_ != nullptr && surface_->format->BytesPerPixel == 4) {
            backend_ = Backend::surface;
            // Blending works on 8-bit channels, whatever their order.
            const SDL_PixelFormat* f = surface_->format;
            const bool lanes = f->Rloss == 0 && f->Gloss == 0 && f->Bloss == 0 && f->Rshift % 8 == 0 &&
                               f->Gshift % 8 == 0 && f->Bshift % 8 == 0;
            surface_scaling_ = lanes ? scaling : Scaling::nearest;
            return;
        }
        surface_ = nullptr;
        // Last resort: whatever renderer SDL has.
        renderer_ = SDL_CreateRenderer(window, -1, vsync_flag);
        if (renderer_ == nullptr) throw HostError(std::string("cannot draw in the window: ") + SDL_GetError());
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    renderer_name_ = info.name != nullptr ? info.name : "?";
    vsync_ = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    recreate_textures();
}

WindowPresenter::~WindowPresenter() {
    if (prescaled_ != nullptr) SDL_DestroyTexture(prescaled_);
    if (graphics_ != nullptr) SDL_DestroyTexture(graphics_);
    if (text_ != nullptr) SDL_DestroyTexture(text_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
}

const char* WindowPresenter::backend_name() const {
    return backend_ == Backend::surface ? "surface" : renderer_name_.c_str();
}

void WindowPresenter::recreate_textures() {
    valid_ = false;
    window_changed_ = true;
    if (backend_ != Backend::renderer) return;
    if (graphics_ != nullptr) SDL_DestroyTexture(graphics_);
    if (text_ != nullptr) SDL_DestroyTexture(text_);
    if (prescaled_ != nullptr) SDL_DestroyTexture(prescaled_);
    prescaled_ = nullptr;
    shown_ = nullptr;
    graphics_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  machine::screen_width, machine::screen_height);
    text_ =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, text_image_w, text_image_h);
    if (graphics_ == nullptr || text_ == nullptr)
        throw HostError(std::string("cannot create the window's textures: ") + SDL_GetError());
}

void WindowPresenter::disable_vsync() {
    if (renderer_ != nullptr && vsync_) SDL_RenderSetVSync(renderer_, 0);
    vsync_ = false;
}

void WindowPresenter::output_size(int& width, int& height) const {
    width = height = 0;
    if (renderer_ != nullptr) {
        SDL_GetRendererOutputSize(renderer_, &width, &height);
    } else if (SDL_Surface* s = SDL_GetWindowSurface(window_)) {
        width = s->w;
        height = s->h;
    }
}

bool WindowPresenter::screen_changed(std::uint32_t frame) const {
    const machine::Pc& pc = machine::pc;
    if (!valid_ || pc.video_mode != mode_) return true;
    // The picture of a mode 13h screen holds its frame buffer as it was.
    constexpr auto frame_bytes = static_cast<std::size_t>(machine::screen_width) * machine::screen_height;
    if (pc.video_mode == machine::mode_13h)
        return picture_.pixels.size() < frame_bytes ||
               std::memcmp(pc.vga.data(), picture_.pixels.data(), frame_bytes) != 0 ||
               std::memcmp(pc.dac.rgb.data(), dac_.data(), dac_.size()) != 0;
    return std::memcmp(pc.text.cells.data(), cells_.data(), cells_.size()) != 0 || pc.text.cursor_row != cursor_row_ ||
           pc.text.cursor_col != cursor_col_ || cursor_phase_on(frame) != cursor_on_ ||
           blink_phase_on(frame) != blink_on_;
}

void WindowPresenter::remember_screen(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    valid_ = true;
    mode_ = pc.video_mode;
    if (pc.video_mode == machine::mode_13h) {
        dac_ = pc.dac.rgb;
    } else {
        cells_ = pc.text.cells;
        cursor_row_ = pc.text.cursor_row;
        cursor_col_ = pc.text.cursor_col;
        cursor_on_ = cursor_phase_on(frame);
        blink_on_ = blink_phase_on(frame);
    }
}

bool WindowPresenter::update(std::uint32_t frame) {
    if (!screen_changed(frame)) return false;
    remember_screen(frame);
    capture_screen(frame, picture_);
    argb_.fill(0xFF000000u);
    for (std::size_t i = 0; i < picture_.palette.size() && i < argb_.size(); ++i) {
        const Rgb& c = picture_.palette[i];
        argb_[i] = 0xFF000000u | std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
    }
    if (backend_ == Backend::renderer) upload_texture();
    return true;
}

// Sharp scaling on the graphics card: the picture enlarged by the largest whole factor that
// fits the area (per axis) into a texture of its own, which is then scaled smoothly to the
// area. Nothing when the renderer cannot draw into textures (the picture is then drawn
// nearest-neighbour).
SDL_Texture* WindowPresenter::prescale(const PictureRect& area) {
    if (!SDL_RenderTargetSupported(renderer_)) return nullptr;
    int tw = 0, th = 0;
    SDL_QueryTexture(shown_, nullptr, nullptr, &tw, &th);
    const int w = tw * std::max(1, area.w / tw), h = th * std::max(1, area.h / th);
    if (prescaled_ == nullptr || prescaled_w_ != w || prescaled_h_ != h) {
        if (prescaled_ != nullptr) SDL_DestroyTexture(prescaled_);
        prescaled_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h);
        if (prescaled_ == nullptr) return nullptr;
        SDL_SetTextureScaleMode(prescaled_, SDL_ScaleModeLinear);
        prescaled_w_ = w;
        prescaled_h_ = h;
    }
    if (SDL_SetRenderTarget(renderer_, prescaled_) != 0) return nullptr;
    SDL_RenderCopy(renderer_, shown_, nullptr, nullptr);
    SDL_SetRenderTarget(renderer_, nullptr);
    return prescaled_;
}

void WindowPresenter::upload_texture() {
    shown_ = picture_.width == machine::screen_width ? graphics_ : text_;
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(shown_, nullptr, &pixels, &pitch) != 0) {
        valid_ = false;
        return;
    }
    const std::uint8_t* src = picture_.pixels.data();
    for (int y = 0; y < picture_.height; ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) +
                                                     static_cast<std::ptrdiff_t>(y) * pitch);
        for (int x = 0; x < picture_.width; ++x) dst[x] = argb_[*src++];
    }
    SDL_UnlockTexture(shown_);
}

void WindowPresenter::prepare() {
    if (backend_ == Backend::renderer) {
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        if (shown_ == nullptr) return;
        const PictureRect r = picture_rect(w, h);
        const SDL_Rect dst{r.x, r.y, r.w, r.h};
        if (SDL_Texture* whole = scaling_ == Scaling::sharp ? prescale(r) : nullptr) {
            SDL_RenderCopy(renderer_, whole, nullptr, &dst);
            return;
        }
        SDL_RenderCopy(renderer_, shown_, nullptr, &dst);
        return;
    }
    SDL_Surface* s = SDL_GetWindowSurface(window_);  // a new one after a resize
    if (s == nullptr) return;
    if (s != surface_ || window_changed_ || s->w != surface_w_ || s->h != surface_h_) {
        surface_ = s;
        surface_w_ = s->w;
        surface_h_ = s->h;
        area_ = picture_rect(s->w, s->h);
        SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0, 0, 0));
        full_update_ = true;  // the whole picture is drawn and shown again
        window_changed_ = false;
    }
    if (picture_.width > 0 && area_.w > 0 && area_.h > 0) scale_into_surface();
}

// Each rectangle is one request to the window system, which then copies every pixel it was
// sent into its own image: under X a request costs about as much as copying 800 pixels
// (measured under Xvfb in the show: joining only what adds fewer than 100 pixels sends
// less than half the pixels in twice the requests, for the same CPU of the X server). So
// a rectangle joins a band it overlaps or nearly touches when that adds fewer pixels than
// a request costs (the stars of a row, a glyph's rows, the scroller), and otherwise goes
// out alone; rows that did not change are never sent. In the show that is some 55 requests
// and a twelfth of the picture's pixels a frame, 100 and a quarter with the flash.
void WindowPresenter::merge_into_bands() {
    constexpr long request_pixels = 800;  // a request's cost in pixels copied
    constexpr int near_rows = 4;          // output rows between a band and a rectangle it may join
    const auto area = [](int x0, int y0, int x1, int y1) { return static_cast<long>(x1 - x0) * (y1 - y0); };
    std::size_t bands = 0;
    // The rectangles were made row by row, so they are in order of their tops already, and
    // a band that ends above the current rectangle's reach is done for good: only the bands
    // still open are looked at, in the order they were started.
    std::vector<std::size_t>& open = open_bands_;
    open.clear();
    for (std::size_t i = 0; i < update_rects_.size(); ++i) {
        const SDL_Rect r = update_rects_[i];
        std::size_t best = bands;
        long best_waste = request_pixels;
        std::size_t still_open = 0;
        for (const std::size_t k : open) {
            const SDL_Rect& b = update_rects_[k];
            if (b.y + b.h + near_rows < r.y) continue;
            open[still_open++] = k;
            const int x0 = std::min(b.x, r.x), y0 = std::min(b.y, r.y);
            const int x1 = std::max(b.x + b.w, r.x + r.w), y1 = std::max(b.y + b.h, r.y + r.h);
            // What the joined band sends beyond the two, counting overlap once (roughly).
            const long waste =
                area(x0, y0, x1, y1) - area(b.x, b.y, b.x + b.w, b.y + b.h) - area(r.x, r.y, r.x + r.w, r.y + r.h);
            if (waste < best_waste) {
                best_waste = waste;
                best = k;
            }
        }
        open.resize(still_open);
        if (best == bands) {
            open.push_back(bands);
            update_rects_[bands++] = r;
            continue;
        }
        SDL_Rect& b = update_rects_[best];
        const int x0 = std::min(b.x, r.x), y0 = std::min(b.y, r.y);
        const int x1 = std::max(b.x + b.w, r.x + r.w), y1 = std::max(b.y + b.h, r.y + r.h);
        b = SDL_Rect{x0, y0, x1 - x0, y1 - y0};
    }
    update_rects_.resize(bands);
    // Most of the window changed (a fade, a new page): the whole of it is one request, and
    // no pixel goes twice where bands overlap.
    long sent = 0;
    for (const SDL_Rect& r : update_rects_) sent += request_pixels + area(r.x, r.y, r.x + r.w, r.y + r.h);
    if (bands > 1 && sent >= request_pixels + area(0, 0, surface_w_, surface_h_))
        update_rects_.assign(1, SDL_Rect{0, 0, surface_w_, surface_h_});
}

void WindowPresenter::show() {
    if (backend_ == Backend::renderer) {
        SDL_RenderPresent(renderer_);
        return;
    }
    if (surface_ == nullptr) return;
    if (full_update_) {
        SDL_UpdateWindowSurface(window_);
        full_update_ = false;
        ++sent_.requests;
        sent_.pixels += static_cast<std::uint64_t>(surface_w_) * static_cast<std::uint64_t>(surface_h_);
    } else if (!update_rects_.empty()) {
        SDL_UpdateWindowSurfaceRects(window_, update_rects_.data(), static_cast<int>(update_rects_.size()));
        sent_.requests += update_rects_.size();
        for (const SDL_Rect& r : update_rects_)
            sent_.pixels += static_cast<std::uint64_t>(r.w) * static_cast<std::uint64_t>(r.h);
    }
    ++sent_.shows;
    update_rects_.clear();
}

}  // namespace host
