// The window host. Each retrace the emulated screen is taken into the window's picture (a
// texture the graphics card scales, or the window's surface scaled here), the 70.086 Hz
// clock (or the display's vsync) decides when it is shown, and the window's events are
// read: keys go to the emulated keyboard, closing the window and SIGINT / SIGTERM end the
// dialogue at once and act as Esc in the show. The player's "timer interrupt" runs in the
// audio device's callback; without a device it runs in lockstep with the retraces, silent.
#include "host/window/sdl_host.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/capture/png_writer.h"
#include "host/capture/wav_writer.h"
#include "host/dos_files.h"
#include "host/errors.h"
#include "host/headless/headless.h"
#include "host/screen/text_render.h"
#include "host/signals.h"
#include "host/window/pacing.h"
#include "host/window/screenshot.h"
#include "host/window/sdl_keymap.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/player.h"

namespace host {

// --- WindowPresenter ---------------------------------------------------------------------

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

WindowPresenter::WindowPresenter(SDL_Window* window, bool vsync, Scaling scaling)
    : window_(window), scaling_(scaling) {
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
        if (renderer_ == nullptr)
            throw HostError(std::string("cannot draw in the window: ") + SDL_GetError());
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
    text_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                              text_image_w, text_image_h);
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
    if (pc.video_mode == machine::mode_13h)
        return std::memcmp(pc.vga.data(), vga_.data(), vga_.size()) != 0 ||
               std::memcmp(pc.dac.rgb.data(), dac_.data(), dac_.size()) != 0;
    return std::memcmp(pc.text.cells.data(), cells_.data(), cells_.size()) != 0 ||
           pc.text.cursor_row != cursor_row_ || pc.text.cursor_col != cursor_col_ ||
           cursor_phase_on(frame) != cursor_on_ || blink_phase_on(frame) != blink_on_;
}

void WindowPresenter::remember_screen(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    valid_ = true;
    mode_ = pc.video_mode;
    if (pc.video_mode == machine::mode_13h) {
        std::memcpy(vga_.data(), pc.vga.data(), vga_.size());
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

namespace {

// The scaling along one axis: which source pixels each output pixel shows, and for each
// source pixel 0..in_size the first output pixel that shows it or one after it (`lo`,
// counting a blended neighbour) and the first that shows only ones after it (`hi`; both
// out_size at the end). Source pixels [a, b) then make output pixels [lo[a], hi[b]).
void make_axis(Scaling scaling, int out_size, int in_size, SharpAxis& axis, std::vector<int>& lo, std::vector<int>& hi) {
    if (scaling == Scaling::sharp) {
        sharp_axis(out_size, in_size, axis);
    } else {
        axis.first.resize(static_cast<std::size_t>(out_size));
        axis.weight.assign(static_cast<std::size_t>(out_size), 0);
        for (int o = 0; o < out_size; ++o) axis.first[static_cast<std::size_t>(o)] = nearest_source(o, out_size, in_size);
    }
    const auto n = static_cast<std::size_t>(in_size) + 1;
    lo.assign(n, out_size);
    hi.assign(n, out_size);
    for (int o = out_size - 1; o >= 0; --o) {
        const auto a = static_cast<std::size_t>(axis.first[static_cast<std::size_t>(o)]);
        const std::size_t last = a + (axis.weight[static_cast<std::size_t>(o)] != 0 ? 1 : 0);
        lo[last] = o;
        hi[a] = o;
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        lo[i] = std::min(lo[i], lo[i + 1]);
        hi[i] = std::min(hi[i], hi[i + 1]);
    }
}

}  // namespace

// Nearest-neighbour through the palette, only where the picture changed: the runs of each
// source row that differ from what was drawn, or whose colour changed (a gap of a few
// unchanged pixels does not split a run). The show moves single star pixels and the flash
// lights one glyph background colour, so most frames touch a small part of the window.
// Each run is a rectangle, merged with the one above it when they line up (the scroller's
// rows, the writer's glyph columns), and the rectangles then go out as bands of the rows
// that changed.
// Output pixels [ox0, ox1) of one row of the 4:3 area (`out` is its left edge), from the
// source row `src` (and the one below it by `wy` / 256).
void WindowPresenter::draw_span(std::uint32_t* out, int ox0, int ox1, const std::uint8_t* src, std::uint32_t wy,
                                std::size_t row_len, const std::array<std::uint32_t, 256>& lut) const {
    const int* first = map_x_.first.data();
    const std::uint16_t* weight = map_x_.weight.data();
    if (wy == 0) {
        for (int ox = ox0; ox < ox1; ++ox) {
            const int ax = first[ox];
            const std::uint32_t c = lut[src[ax]];
            out[ox] = weight[ox] == 0 ? c : blend_pixel(c, lut[src[ax + 1]], weight[ox]);
        }
        return;
    }
    const std::uint8_t* below = src + row_len;
    for (int ox = ox0; ox < ox1; ++ox) {
        const int ax = first[ox];
        std::uint32_t c = lut[src[ax]], d = lut[below[ax]];
        if (weight[ox] != 0) {
            c = blend_pixel(c, lut[src[ax + 1]], weight[ox]);
            d = blend_pixel(d, lut[below[ax + 1]], weight[ox]);
        }
        out[ox] = blend_pixel(c, d, wy);
    }
}

namespace {

// out[i] = a[i] blended with b[i] by w / 256, as blend_pixel does it, four pixels at a time
// where the processor has SSE2 (every x86-64 does).
void blend_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, int n, std::uint32_t w) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i wb = _mm_set1_epi16(static_cast<short>(w)), wa = _mm_set1_epi16(static_cast<short>(256 - w));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const auto half = [&](__m128i x, __m128i y) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(x, wa), _mm_mullo_epi16(y, wb)), 8);
        };
        const __m128i lo = half(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        const __m128i hi = half(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) out[i] = blend_pixel(a[i], b[i], w);
}

// changed[x] is not 0 where now[x] differs from before[x] or is one of the `count` colours
// in `colours`, sixteen pixels at a time where the processor has SSE2.
void mark_changed(const std::uint8_t* now, const std::uint8_t* before, std::size_t n, const std::uint8_t* colours,
                  std::size_t count, std::uint8_t* changed) {
    std::size_t x = 0;
#if defined(__SSE2__)
    __m128i wanted[4];
    for (std::size_t i = 0; i < count && i < 4; ++i) wanted[i] = _mm_set1_epi8(static_cast<char>(colours[i]));
    const __m128i ones = _mm_set1_epi8(-1);
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + x));
        __m128i c = _mm_xor_si128(_mm_cmpeq_epi8(a, b), ones);
        for (std::size_t i = 0; i < count && i < 4; ++i) c = _mm_or_si128(c, _mm_cmpeq_epi8(a, wanted[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(changed + x), c);
    }
#endif
    for (; x < n; ++x) {
        bool c = now[x] != before[x];
        for (std::size_t i = 0; i < count; ++i) c = c || now[x] == colours[i];
        changed[x] = c ? 1 : 0;
    }
}

}  // namespace

void WindowPresenter::scale_into_surface() {
    SDL_Surface* s = surface_;
    const int sw = picture_.width, sh = picture_.height;
    const bool all = full_update_ || drawn_width_ != sw || drawn_height_ != sh;

    std::array<std::uint32_t, 256> lut{};
    std::array<std::uint8_t, 256> recoloured{};  // 1: the colour's value changed
    bool any_recoloured = false;
    for (std::size_t i = 0; i < lut.size(); ++i) {
        lut[i] = SDL_MapRGB(s->format, static_cast<Uint8>(argb_[i] >> 16), static_cast<Uint8>(argb_[i] >> 8),
                            static_cast<Uint8>(argb_[i]));
        recoloured[i] = lut[i] != drawn_lut_[i] ? 1 : 0;
        any_recoloured = any_recoloured || recoloured[i] != 0;
    }
    if (map_for_ != PictureRect{0, 0, sw, sh} || map_area_ != area_) {
        make_axis(surface_scaling_, area_.w, sw, map_x_, lo_x_, hi_x_);
        make_axis(surface_scaling_, area_.h, sh, map_y_, lo_y_, hi_y_);
        plain_y_.assign(static_cast<std::size_t>(sh), -1);
        for (int oy = area_.h - 1; oy >= 0; --oy)
            if (map_y_.weight[static_cast<std::size_t>(oy)] == 0)
                plain_y_[static_cast<std::size_t>(map_y_.first[static_cast<std::size_t>(oy)])] = oy;
        map_for_ = PictureRect{0, 0, sw, sh};
        map_area_ = area_;
    }
    if (sw > text_image_w || (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0)) return;

    constexpr std::size_t max_gap = 8;  // source pixels; fewer rectangles, little redrawn twice
    // Up to four changed colours by number, to find the rows that hold them.
    std::array<std::uint8_t, 4> few{};
    std::size_t recoloured_count = 0;
    for (std::size_t i = 0; i < recoloured.size(); ++i)
        if (recoloured[i] != 0 && recoloured_count++ < few.size()) few[recoloured_count - 1] = static_cast<std::uint8_t>(i);
    const bool few_recoloured = recoloured_count <= few.size();
    const auto row_len = static_cast<std::size_t>(sw);
    std::array<std::uint8_t, text_image_w + 8> changed{};  // per pixel of a row: 1 to draw
    update_rects_.clear();
    rects_above_.clear();  // the rectangles that reach down to the current row
    for (std::size_t sy = 0; sy < static_cast<std::size_t>(sh); ++sy) {
        rects_here_.clear();
        const std::uint8_t* now = picture_.pixels.data() + sy * row_len;
        const std::uint8_t* before = all ? nullptr : drawn_pixels_.data() + sy * row_len;
        const int oy0 = lo_y_[sy], oy1 = hi_y_[sy + 1];
        // A row with the same pixels and none of the changed colours stays as it is.
        const auto holds_recoloured = [&] {
            if (!few_recoloured) return any_recoloured;
            for (std::size_t i = 0; i < recoloured_count; ++i)
                if (std::memchr(now, few[i], row_len) != nullptr) return true;
            return false;
        };
        if (oy0 >= oy1 || (!all && std::memcmp(now, before, row_len) == 0 && !holds_recoloured())) {
            rects_above_.clear();
            continue;
        }
        if (all) {
            std::fill_n(changed.begin(), row_len, std::uint8_t{1});
        } else if (few_recoloured) {
            mark_changed(now, before, row_len, few.data(), recoloured_count, changed.data());
        } else {
            for (std::size_t x = 0; x < row_len; ++x)
                changed[x] = static_cast<std::uint8_t>((now[x] != before[x]) | recoloured[now[x]]);
        }
        for (std::size_t x = 0; x < row_len;) {
            for (std::uint64_t word = 0; x + 8 <= row_len; x += 8) {  // unchanged stretches 8 at a time
                std::memcpy(&word, &changed[x], 8);
                if (word != 0) break;
            }
            while (x < row_len && changed[x] == 0) ++x;
            if (x == row_len) break;
            std::size_t end = x + 1;  // the run is [x, end)
            for (std::size_t i = end, gap = 0; i < row_len && gap <= max_gap; ++i) {
                if (changed[i] != 0) {
                    end = i + 1;
                    gap = 0;
                } else {
                    ++gap;
                }
            }
            const int ox0 = lo_x_[x], ox1 = hi_x_[end];
            x = end;
            if (ox0 >= ox1) continue;  // shrunk away in a small window

            const auto out_row = [&](int oy) {
                return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(s->pixels) +
                                                        static_cast<std::ptrdiff_t>(area_.y + oy) * s->pitch) +
                       area_.x;
            };
            // Rows showing one source row alone are alike: the first is drawn, the rest copied.
            const std::uint32_t* plain_row = nullptr;
            const auto span_bytes = static_cast<std::size_t>(ox1 - ox0) * 4;
            bool soft_rows = false;
            for (int oy = oy0; oy < oy1; ++oy) {
                if (map_y_.weight[static_cast<std::size_t>(oy)] != 0) {
                    soft_rows = true;
                    continue;
                }
                std::uint32_t* row = out_row(oy);
                if (plain_row != nullptr) {
                    std::memcpy(row + ox0, plain_row + ox0, span_bytes);
                    continue;
                }
                draw_span(row, ox0, ox1, now, 0, row_len, lut);
                plain_row = row;
            }
            // The soft rows at its edges blend the plain rows on either side: the one above
            // is up to date (rows go top down), and the one below, should it change too, is
            // drawn again with its own row, soft rows and all.
            for (int oy = oy0; soft_rows && oy < oy1; ++oy) {
                const std::uint32_t wy = map_y_.weight[static_cast<std::size_t>(oy)];
                if (wy == 0) continue;
                const auto ay = static_cast<std::size_t>(map_y_.first[static_cast<std::size_t>(oy)]);
                std::uint32_t* row = out_row(oy);
                const int above = plain_y_[ay], below = plain_y_[ay + 1];
                if (above < 0 || below < 0) {
                    draw_span(row, ox0, ox1, picture_.pixels.data() + ay * row_len, wy, row_len, lut);
                    continue;
                }
                const std::uint32_t* a = out_row(above);
                const std::uint32_t* b = out_row(below);
                blend_rows(row + ox0, a + ox0, b + ox0, ox1 - ox0, wy);
            }
            const SDL_Rect r{area_.x + ox0, area_.y + oy0, ox1 - ox0, oy1 - oy0};
            // Sharp scaling: the soft row between two source rows belongs to both rectangles.
            const auto above = std::find_if(rects_above_.begin(), rects_above_.end(), [&](std::size_t i) {
                const SDL_Rect& a = update_rects_[i];
                return a.x == r.x && a.w == r.w && a.y + a.h >= r.y && a.y + a.h <= r.y + 1;
            });
            if (above != rects_above_.end()) {
                update_rects_[*above].h = r.y + r.h - update_rects_[*above].y;
                rects_here_.push_back(*above);
            } else {
                rects_here_.push_back(update_rects_.size());
                update_rects_.push_back(r);
            }
        }
        std::swap(rects_above_, rects_here_);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    merge_into_bands();

    drawn_pixels_ = picture_.pixels;
    drawn_lut_ = lut;
    drawn_width_ = sw;
    drawn_height_ = sh;
}

// Each rectangle is one request to the window system, which then copies every pixel it was
// sent into its own image: under X a request costs about as much as copying 800 pixels. So
// a rectangle joins a band it overlaps or nearly touches when that adds fewer pixels than
// a request costs (the stars of a row, a glyph's rows, the scroller), and otherwise goes
// out alone; rows that did not change are never sent. In the show that is some 40 requests
// and a tenth of the picture's pixels a frame.
void WindowPresenter::merge_into_bands() {
    constexpr long request_pixels = 800;  // a request's cost in pixels copied
    constexpr int near_rows = 4;          // output rows between a band and a rectangle it may join
    const auto area = [](int x0, int y0, int x1, int y1) { return static_cast<long>(x1 - x0) * (y1 - y0); };
    std::size_t bands = 0;
    // The rectangles were made row by row, so they are in order of their tops already, and
    // a band that ends above the current rectangle's reach is done.
    std::size_t open = 0;
    for (std::size_t i = 0; i < update_rects_.size(); ++i) {
        const SDL_Rect r = update_rects_[i];
        while (open < bands && update_rects_[open].y + update_rects_[open].h + near_rows < r.y) ++open;
        std::size_t best = bands;
        long best_waste = request_pixels;
        for (std::size_t k = open; k < bands; ++k) {
            const SDL_Rect& b = update_rects_[k];
            if (b.y + b.h + near_rows < r.y) continue;
            const int x0 = std::min(b.x, r.x), y0 = std::min(b.y, r.y);
            const int x1 = std::max(b.x + b.w, r.x + r.w), y1 = std::max(b.y + b.h, r.y + r.h);
            // What the joined band sends beyond the two, counting overlap once (roughly).
            const long waste = area(x0, y0, x1, y1) - area(b.x, b.y, b.x + b.w, b.y + b.h) -
                               area(r.x, r.y, r.x + r.w, r.y + r.h);
            if (waste < best_waste) {
                best_waste = waste;
                best = k;
            }
        }
        if (best == bands) {
            update_rects_[bands++] = r;
            continue;
        }
        SDL_Rect& b = update_rects_[best];
        const int x0 = std::min(b.x, r.x), y0 = std::min(b.y, r.y);
        const int x1 = std::max(b.x + b.w, r.x + r.w), y1 = std::max(b.y + b.h, r.y + r.h);
        b = SDL_Rect{x0, y0, x1 - x0, y1 - y0};
    }
    update_rects_.resize(bands);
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
    } else if (!update_rects_.empty()) {
        SDL_UpdateWindowSurfaceRects(window_, update_rects_.data(), static_cast<int>(update_rects_.size()));
    }
    update_rects_.clear();
}

namespace {

// --- SDL itself ---------------------------------------------------------------------------

class SdlVideo {
public:
    SdlVideo() {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // Unless the user names a driver, only a real display will do: Wayland or X11 where
        // their display is named, else the console. SDL would otherwise fall back to an
        // invisible offscreen "display" and the program would wait for keys nobody can type.
        const bool chosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
        if (!chosen) {
            std::string drivers;
            if (std::getenv("WAYLAND_DISPLAY") != nullptr) drivers += "wayland,";
            if (std::getenv("DISPLAY") != nullptr) drivers += "x11,";
            drivers += "kmsdrm";
            SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
        }
        std::string why;
        const bool named = std::getenv("WAYLAND_DISPLAY") != nullptr || std::getenv("DISPLAY") != nullptr;
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            why = chosen || named ? SDL_GetError() : "neither DISPLAY nor WAYLAND_DISPLAY is set";
        } else if (const char* driver = SDL_GetCurrentVideoDriver();
                   !chosen && driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
            why = "no X11 or Wayland display is set";
        }
        if (!why.empty()) {
            SDL_Quit();
            throw HostError("no display for the window (" + why + "); use --headless to run without one");
        }
    }
    ~SdlVideo() { SDL_Quit(); }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};

// --- The host -----------------------------------------------------------------------------

// Should a library end the process behind the host's back (Xlib exits when the connection to
// the X server breaks), the sound still stops first and the temporary file still goes.
class SdlHost;
SdlHost* host_at_exit = nullptr;
extern "C" void host_exit_handler();

class SdlHost final : public FileHost {
public:
    SdlHost(const Options& options, KeyScript script);
    ~SdlHost();
    SdlHost(const SdlHost&) = delete;
    SdlHost& operator=(const SdlHost&) = delete;

    void retrace() override;
    void wait_for_key() override;

    // The way out: after a normal end, and after ending at once or an error (which also
    // stops the player and removes the temporary file).
    void finish() override;
    void abort() override;
    // The process is exiting under the host (see host_exit_handler).
    void exit_now();
    // After the intro has exited: its last text screen stays, with the cursor blinking where
    // DOS would print its prompt, until a key, a click or closing the window. Returns `code`,
    // or 128 + n for signal n.
    int hold_end_screen(int code);

private:
    void present_exact(bool changed);
    void present_on_vsync();
    void pump_events();
    // Window events both the intro's retraces and the end screen handle; true when taken.
    bool on_window_event(const SDL_Event& e);
    void on_key(const SDL_KeyboardEvent& key);
    void stay_paused();
    void update_pointer();
    void fit_to_desktop();
    void request_end(int code);
    void toggle_fullscreen();
    void screenshot(bool raw);
    void poll_player();
    void open_audio();
    void close_audio();
    void join_closing();
    void render_audio_lockstep();
    void publish_heard();
    void restart_heard_clock();
    static void SDLCALL audio_callback(void* self, Uint8* stream, int len);

    const Options& options_;
    SdlVideo video_;
    std::unique_ptr<SDL_Window, WindowDeleter> window_;
    std::optional<WindowPresenter> presenter_;
    SteadyClock clock_;
    RetracePacer pacer_;
    bool display_pace_ = false;
    std::int64_t refresh_ns_ = 0;
    bool dirty_ = true;  // the window needs its picture again (exposed, resized, ...)

    ScriptedKeyboard keyboard_;
    std::bitset<SDL_NUM_SCANCODES> swallowed_;  // keys the host took; their release too
    bool esc_sent_ = false;                     // a close or signal already asked the show to end
    bool paused_ = false;                       // P or Pause: the clock, picture and sound stand still
    std::atomic<bool> muted_{false};            // M: the device plays silence, the player goes on
    bool pointer_shown_ = true;
    std::uint32_t pointer_moved_ms_ = 0;        // SDL ticks of the last mouse movement
    bool fitted_framed_ = false;                // the window was fitted again once framed
    int asked_w_ = 0, asked_h_ = 0;             // the size asked for, when it did not fit
    int room_w_ = 0, room_h_ = 0;               // the usable desktop, less the window's frame

    FrameSinks sinks_;
    std::uint32_t frame_ = 0;

    // Sound: the device while the player plays, or the lockstep rendering without one.
    bool audio_tried_ = false;  // the audio subsystem was started (or failed to)
    bool audio_ok_ = false;
    SDL_AudioDeviceID audio_ = 0;
    // Closing a device waits for its thread to wind down, which takes 60 ms and more with
    // some drivers (four retraces): the stopped device, paused at once, is closed on a thread
    // of its own, joined before another device opens and before SDL shuts down.
    std::thread closing_;
    bool player_running_ = false;
    bool lockstep_ = false;
    std::vector<std::uint8_t> lockstep_buffer_;
    std::unique_ptr<WavWriter> wav_;
    // The device's clock, under its lock: when the callback last returned, and how many of
    // the samples rendered by then still lay ahead of the speaker at that moment.
    std::int64_t heard_anchor_ns_ = 0;
    std::uint64_t queued_at_anchor_ = 0;
    std::uint32_t device_rate_hz_ = 0;
};

SdlHost::SdlHost(const Options& options, KeyScript script)
    : options_(options), pacer_(clock_), keyboard_(std::move(script)), sinks_(options) {
#ifdef __linux__
    // The spin before each tick is short only if a sleep ends close to its deadline.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

    const int w = options.scale > 0 ? options.scale * 320 : 960;
    const int h = options.scale > 0 ? options.scale * 240 : 720;
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    window_.reset(SDL_CreateWindow("starwriter", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags));
    if (!window_)
        throw HostError(std::string("cannot open a window (") + SDL_GetError() +
                        "); use --headless to run without one");
    SDL_SetWindowMinimumSize(window_.get(), 320, 240);
    if (!options.fullscreen) fit_to_desktop();
    pointer_moved_ms_ = SDL_GetTicks();

    display_pace_ = options.pace == Pace::display;
    presenter_.emplace(window_.get(), display_pace_, options.scaling);
    if (display_pace_) {
        SDL_DisplayMode mode{};
        const int display = SDL_GetWindowDisplayIndex(window_.get());
        const int hz = SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) == 0 ? mode.refresh_rate : 0;
        refresh_ns_ = 1'000'000'000 / (hz > 0 ? hz : 60);
        if (!presenter_->vsync()) {
            std::fprintf(stderr, "starwriter: the display gives no vsync here; pacing with the 70.086 Hz clock\n");
            display_pace_ = false;
        }
    }
    if (options.wav) {
        const std::uint64_t planned = options.keys ? parse_key_script(*options.keys).planned_frames() : 0;
        wav_ = std::make_unique<WavWriter>(*options.wav, 0, wav_options(options, planned));
    }
    SDL_StopTextInput();  // characters come from the key events; no input method in between
    static const bool registered = std::atexit(host_exit_handler) == 0;
    (void)registered;
    host_at_exit = this;
    pacer_.restart();
}

SdlHost::~SdlHost() {
    host_at_exit = nullptr;
    close_audio();
    join_closing();
}

void SdlHost::exit_now() {
    close_audio();
    join_closing();
    if (wav_) wav_->abandon();
    sinks_.abandon();
    files_.remove_created();
}

extern "C" void host_exit_handler() {
    if (host_at_exit != nullptr) host_at_exit->exit_now();
}

void SdlHost::retrace() {
    ++frame_;
    keyboard_.on_retrace();
    poll_player();
    const bool changed = presenter_->update(frame_);
    sinks_.on_retrace(frame_);
    if (display_pace_)
        present_on_vsync();
    else
        present_exact(changed);
    publish_heard();
    pump_events();
    if (const int sig = pending_signal.exchange(0); sig != 0) request_end(128 + sig);
    if (paused_) stay_paused();
    update_pointer();
    // A window manager frames the window only once it is shown: fit it again with its frame.
    if (frame_ == 10 && !fitted_framed_) {
        fitted_framed_ = true;
        if ((SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN) == 0) fit_to_desktop();
        if (asked_w_ != 0) {
            int w = 0, h = 0;
            SDL_GetWindowSize(window_.get(), &w, &h);
            std::fprintf(stderr, "starwriter: a %d x %d window does not fit the desktop (%d x %d usable); it is %d x %d\n",
                         asked_w_, asked_h_, room_w_, room_h_, w, h);
        }
    }
}

// The retrace does not return while paused: the intro, its clock and the player stand still
// (the device is paused, so nothing more is rendered) and go on exactly where they were.
void SdlHost::stay_paused() {
    if (audio_ != 0) SDL_PauseAudioDevice(audio_, 1);
    while (paused_) {
        if (dirty_) {
            presenter_->prepare();
            presenter_->show();
            dirty_ = false;
        }
        update_pointer();
        SDL_WaitEventTimeout(nullptr, 50);
        pump_events();
        if (const int sig = pending_signal.exchange(0); sig != 0) request_end(128 + sig);
    }
    if (audio_ != 0) {
        restart_heard_clock();
        SDL_PauseAudioDevice(audio_, 0);
    }
    pacer_.restart();  // the next retrace is one tick from now, not all the ticks missed
}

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

// The picture is ready before the tick and shown right at it; an unchanged picture is not
// shown again (the window keeps it), unless the window asks for it.
void SdlHost::present_exact(bool changed) {
    const bool show = changed || dirty_;
    if (show) presenter_->prepare();
    pacer_.wait_for_tick();
    if (show) {
        presenter_->show();
        pacer_.count_presented();
        dirty_ = false;
    }
}

// Each retrace is one refresh of the display: the present waits for its vsync.
void SdlHost::present_on_vsync() {
    presenter_->prepare();
    presenter_->show();
    pacer_.count_presented();
    pacer_.note_display_retrace(refresh_ns_);
    dirty_ = false;
    // Some drivers grant vsync and do not wait for it: the show would race. After a few
    // refreshes that came far too fast, the 70.086 Hz clock takes over.
    constexpr std::uint64_t probe = 30;
    if (pacer_.stats().frames == probe && pacer_.display_interval_mean_ns() < refresh_ns_ / 2) {
        std::fprintf(stderr, "starwriter: the display does not wait for vsync; pacing with the 70.086 Hz clock\n");
        presenter_->disable_vsync();
        display_pace_ = false;
        pacer_.restart();
    }
}

void SdlHost::wait_for_key() {
    // A retrace passes per wait, so the window stays alive; a scripted key comes with it,
    // and once the script has none left the keys come from the window.
    machine::wait_retrace_start();
    keyboard_.deliver_dialogue_key();
}

void SdlHost::pump_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) {
        if (on_window_event(e)) continue;
        switch (e.type) {
            case SDL_QUIT: request_end(0); break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: on_key(e.key); break;
            default: break;
        }
    }
}

bool SdlHost::on_window_event(const SDL_Event& e) {
    switch (e.type) {
        case SDL_MOUSEMOTION: pointer_moved_ms_ = SDL_GetTicks(); return true;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_SHOWN:
                case SDL_WINDOWEVENT_RESIZED:
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_MAXIMIZED:
                case SDL_WINDOWEVENT_RESTORED:
                    dirty_ = true;
                    presenter_->window_changed();
                    break;
                default: break;
            }
            return true;
        case SDL_RENDER_TARGETS_RESET:
            dirty_ = true;
            presenter_->window_changed();
            return true;
        case SDL_RENDER_DEVICE_RESET:
            presenter_->recreate_textures();
            dirty_ = true;
            return true;
        default: return false;
    }
}

void SdlHost::on_key(const SDL_KeyboardEvent& key) {
    const SDL_Scancode sc = key.keysym.scancode;
    if (sc < 0 || sc >= SDL_NUM_SCANCODES) return;
    const auto index = static_cast<std::size_t>(sc);
    const bool down = key.type == SDL_KEYDOWN;
    const std::uint16_t mod = key.keysym.mod;

    // The host's own keys never reach the intro, neither their press nor their release.
    if (down && key.repeat == 0) {
        if ((sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) && (mod & KMOD_ALT)) {
            swallowed_.set(index);
            toggle_fullscreen();
            return;
        }
        if (sc == SDL_SCANCODE_F12) {
            swallowed_.set(index);
            screenshot((mod & KMOD_SHIFT) != 0);
            return;
        }
        const bool plain = (mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) == 0;
        if (sc == SDL_SCANCODE_PAUSE || (sc == SDL_SCANCODE_P && plain)) {
            swallowed_.set(index);
            paused_ = !paused_;
            return;
        }
        if (sc == SDL_SCANCODE_M && plain) {
            swallowed_.set(index);
            muted_ = !muted_;
            return;
        }
    }
    if (swallowed_.test(index)) {
        if (!down) swallowed_.reset(index);
        return;
    }

    const auto mapped = map_sdl_key(sc, key.keysym.sym, mod);
    if (!mapped) return;
    // The show reads make and break codes, one a frame: the host's key repeat would only
    // flood the keyboard's buffer. In the dialogue a held key repeats as the BIOS does.
    if (key.repeat != 0 && machine::keyboard_irq_masked()) return;
    if (mapped->extended) machine::keyboard_send(0xE0);
    if (!down)
        machine::key_release(mapped->scan);
    else if (mapped->modifier)
        machine::keyboard_send(mapped->scan);
    else
        machine::key_press(mapped->scan, mapped->character);
}

// Closing the window or a signal: in the show the first one is Esc, so the fade-out, the
// end screen and the normal shut-down run; otherwise (the dialogue, the end screen, or a
// second request) the program ends at once.
void SdlHost::request_end(int code) {
    paused_ = false;
    if (machine::keyboard_irq_masked() && !esc_sent_) {
        esc_sent_ = true;
        machine::keyboard_send(scan_esc);
        machine::keyboard_send(scan_esc | 0x80);
        return;
    }
    throw EndNow{code};
}

void SdlHost::toggle_fullscreen() {
    const bool full = (SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN) != 0;
    SDL_SetWindowFullscreen(window_.get(), full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    dirty_ = true;
    presenter_->window_changed();
}

// F12: the 4:3 picture at the size the window shows it. Shift+F12: the VGA's own pixels.
void SdlHost::screenshot(bool raw) {
    const ScreenPicture& shown = presenter_->picture();
    if (shown.width == 0) return;
    const SavedScreenshot saved = save_screenshot(screenshot_dirs(std::getenv), [&](const std::string& path) {
        if (raw) {
            // `path` is the private file save_screenshot has just made for it.
            write_indexed_png(path, shown.width, shown.height, shown.pixels.data(), shown.palette,
                              Existing::replace_regular);
            return;
        }
        int w = 0, h = 0;
        presenter_->output_size(w, h);
        const PictureRect r = picture_rect(w, h);
        if (options_.scaling == Scaling::sharp) {
            std::vector<std::uint8_t> rgb;
            scale_picture_sharp(shown, r.w, r.h, rgb);
            write_rgb_png(path, r.w, r.h, rgb.data());
            return;
        }
        ScreenPicture scaled;
        scale_picture(shown, r.w, r.h, scaled);
        write_indexed_png(path, scaled.width, scaled.height, scaled.pixels.data(), scaled.palette,
                          Existing::replace_regular);
    });
    if (saved.path && saved.note.empty())
        std::fprintf(stderr, "starwriter: saved %s\n", saved.path->c_str());
    else if (saved.path)
        std::fprintf(stderr, "starwriter: saved %s (%s)\n", saved.path->c_str(), saved.note.c_str());
    else
        std::fprintf(stderr, "starwriter: screenshot not saved: %s\n", saved.note.c_str());
}

// --- Sound ---------------------------------------------------------------------------------

void SdlHost::poll_player() {
    const bool playing = sound::player_playing();
    if (playing && !player_running_) {
        player_running_ = true;
        open_audio();
    } else if (!playing && player_running_) {
        player_running_ = false;
        close_audio();
    }
    if (player_running_ && lockstep_) render_audio_lockstep();
}

void SdlHost::open_audio() {
    const std::uint32_t rate = sound::player_rate_hz();
    if (wav_) wav_->set_rate(rate);
    lockstep_ = true;
    if (!audio_tried_) {
        audio_tried_ = true;
        audio_ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        if (!audio_ok_) {
            std::fprintf(stderr, "starwriter: no sound (%s); the show runs silent\n", SDL_GetError());
            return;
        }
    }
    if (!audio_ok_) return;
    join_closing();
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_U8;
    want.channels = 1;
    // 10 to 16 ms a buffer at any rate (a power of two, as devices like them).
    want.samples = 64;
    while (want.samples * 2u <= rate / 50u) want.samples = static_cast<Uint16>(want.samples * 2u);
    want.callback = audio_callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // SDL converts to the device
    if (audio_ == 0) {
        std::fprintf(stderr, "starwriter: no sound device (%s); the show runs silent\n", SDL_GetError());
        return;
    }
    lockstep_ = false;
    // Each retrace the VU levels of the ticks heard by the time its picture is shown are
    // published, counted on from the last buffer the device took, at the mixing rate: the
    // flash comes with the sound it belongs to, on every frame rather than once a buffer.
    device_rate_hz_ = rate;
    queued_at_anchor_ = 0;
    heard_anchor_ns_ = clock_.now_ns();
    sound::player_set_host_publishes(true);
    SDL_PauseAudioDevice(audio_, 0);
}

void SdlHost::close_audio() {
    if (audio_ != 0) {
        // Pausing takes the device's lock: once it returns, no callback runs any more, so the
        // host's buffers and files are the main thread's again.
        SDL_PauseAudioDevice(audio_, 1);
        const SDL_AudioDeviceID device = audio_;
        audio_ = 0;
        join_closing();
        try {
            closing_ = std::thread([device] { SDL_CloseAudioDevice(device); });
        } catch (const std::system_error&) {
            SDL_CloseAudioDevice(device);  // no thread to spare: the stall, but a clean close
        }
    }
    sound::player_set_host_publishes(false);
    lockstep_ = false;
}

void SDLCALL SdlHost::audio_callback(void* self, Uint8* stream, int len) {
    auto* host = static_cast<SdlHost*>(self);
    const auto count = static_cast<std::size_t>(len);
    sound::player_render(stream, count);
    if (host->wav_) host->wav_->write(stream, count);  // what the player made, muted or not
    if (host->muted_) std::memset(stream, 0x80, count);
    // The device takes a buffer of its own size, which SDL fills (converted to the device's
    // rate and format) by calling back as often as it needs, one call right after the other;
    // that whole buffer is heard from the end of the run of calls on.
    const std::int64_t now = host->clock_.now_ns();
    constexpr std::int64_t same_run_ns = 1'000'000;
    if (now - host->heard_anchor_ns_ > same_run_ns) host->queued_at_anchor_ = 0;
    host->queued_at_anchor_ += count;
    host->heard_anchor_ns_ = now;
}

void SdlHost::publish_heard() {
    if (audio_ == 0) return;
    const std::int64_t shown_ns =
        display_pace_ ? clock_.now_ns() + refresh_ns_ : pacer_.tick_time_ns(pacer_.tick() + 1);
    SDL_LockAudioDevice(audio_);
    const std::int64_t since_ns = std::max<std::int64_t>(shown_ns - heard_anchor_ns_, 0);
    const std::int64_t played = since_ns * device_rate_hz_ / 1'000'000'000;
    const auto queued = static_cast<std::int64_t>(queued_at_anchor_);
    sound::player_publish_heard(static_cast<std::uint64_t>(std::max<std::int64_t>(queued - played, 0)));
    SDL_UnlockAudioDevice(audio_);
}

// After a pause the device starts again from the next buffer.
void SdlHost::restart_heard_clock() {
    SDL_LockAudioDevice(audio_);
    heard_anchor_ns_ = clock_.now_ns();
    queued_at_anchor_ = 0;  // what the device held was played as the pause began
    SDL_UnlockAudioDevice(audio_);
}

// Without a device the player still runs at the show's pace, so the VU levels, the flash and
// a --wav file are as they would be with sound.
void SdlHost::render_audio_lockstep() {
    // Counted from program start, as the headless host counts them: the same samples.
    const std::uint32_t rate = sound::player_rate_hz();
    lockstep_buffer_.resize(static_cast<std::size_t>(samples_after(frame_, rate) - samples_after(frame_ - 1, rate)));
    sound::player_render(lockstep_buffer_.data(), lockstep_buffer_.size());
    if (wav_) wav_->write(lockstep_buffer_.data(), lockstep_buffer_.size());
}

void SdlHost::join_closing() {
    if (closing_.joinable()) closing_.join();
}

void SdlHost::finish() {
    close_audio();
    sinks_.finish();
    if (wav_) {
        wav_->set_rate(sound::player_rate_hz());  // music off: the rate the player would have used
        wav_->finish();
    }
    if (options_.stats) std::fprintf(stderr, "starwriter: %s\n", format_stats(pacer_.stats()).c_str());
}

void SdlHost::abort() {
    close_audio();
    if (sound::player_playing()) {
        sound::player_stop();
        sound::player_free_module();
    }
    sinks_.abandon();
    if (wav_) wav_->abandon();
    files_.remove_created();
    try {
        finish();
    } catch (const HostError& e) {
        std::fprintf(stderr, "starwriter: %s\n", e.what());
    }
}

}  // namespace

int run_window(const Options& options, KeyScript script) {
    SignalHandlers signals;
    SdlHost host(options, std::move(script));
    try {
        const int code = run_intro_on(host);
        // A scripted run ends with the intro, so that scripts and tests never wait.
        return options.keys ? code : host.hold_end_screen(code);
    } catch (const EndNow& end) {
        return end.code;
    }
}

}  // namespace host
