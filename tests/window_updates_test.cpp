// SPDX-License-Identifier: GPL-2.0-or-later
// What the X server shows of the window's surface when only the parts that changed are sent:
// after every frame of a sequence (one star moved, a colour of the palette changed, the
// show's own frames, a resize, an expose that lost the window's contents), the window on a
// virtual X display holds exactly the picture a complete redraw of the same screen makes.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fresh_pc.h"
#include "host/options.h"
#include "host/window/presenter.h"
#include "host/window/screenshot.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "support/xvfb.h"

namespace {

// What the X server holds of a window, read back with XGetImage, and XClearArea to make it
// lose its contents as an expose does. libX11 is the one SDL loaded.
class ServerImage {
public:
    ServerImage() {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11_ == nullptr) return;
        load("XGetImage", get_image_);
        load("XClearArea", clear_area_);
        load("XSync", sync_);
    }
    ~ServerImage() {
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    bool ok() const { return get_image_ != nullptr && clear_area_ != nullptr && sync_ != nullptr; }

    // The window's pixels as 0xRRGGBB, row by row; empty if it cannot be read.
    std::vector<std::uint32_t> read(SDL_Window* window, int w, int h) const {
        SDL_SysWMinfo wm{};
        SDL_VERSION(&wm.version);
        if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return {};
        XImage* image = get_image_(wm.info.x11.display, wm.info.x11.window, 0, 0, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), ~0UL, ZPixmap);
        if (image == nullptr) return {};
        std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
                    static_cast<std::uint32_t>(image->f.get_pixel(image, x, y)) & 0xFFFFFFu;
        image->f.destroy_image(image);
        return out;
    }
    // The server forgets what the window showed (it is cleared to its background).
    void clear(SDL_Window* window) const {
        SDL_SysWMinfo wm{};
        SDL_VERSION(&wm.version);
        if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return;
        clear_area_(wm.info.x11.display, wm.info.x11.window, 0, 0, 0, 0, False);
        sync_(wm.info.x11.display, False);
    }

private:
    template <typename F>
    void load(const char* name, F& f) {
        void* p = ::dlsym(x11_, name);
        std::memcpy(&f, &p, sizeof p);
    }
    void* x11_ = nullptr;
    XImage* (*get_image_)(Display*, Window, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    int (*clear_area_)(Display*, Window, int, int, unsigned, unsigned, Bool) = nullptr;
    int (*sync_)(Display*, Bool) = nullptr;
};

// The window's surface as 0xRRGGBB, for the complete redraw to compare with.
std::vector<std::uint32_t> surface_pixels(SDL_Window* window) {
    SDL_Surface* s = SDL_GetWindowSurface(window);
    std::vector<std::uint32_t> out;
    if (s == nullptr) return out;
    out.reserve(static_cast<std::size_t>(s->w) * static_cast<std::size_t>(s->h));
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x) {
            std::uint32_t p = 0;
            std::memcpy(&p, static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * 4, 4);
            Uint8 r = 0, g = 0, b = 0;
            SDL_GetRGB(p, s->format, &r, &g, &b);
            out.push_back(std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b);
        }
    return out;
}

// A window and its presenter; the window system's events are read so that it stays mapped.
struct TestWindow {
    TestWindow(int x, int w, int h, Uint32 flags, host::Scaling scaling)
        : window(SDL_CreateWindow("window_updates_test", x, 0, w, h, flags)) {
        if (window == nullptr) return;
        presenter.emplace(window, false, scaling);
        pump();
    }
    ~TestWindow() {
        presenter.reset();
        if (window != nullptr) SDL_DestroyWindow(window);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    static void pump() {
        SDL_Event e;
        while (SDL_PollEvent(&e) != 0) {
        }
    }
    void frame(std::uint32_t n) {
        presenter->update(n);
        presenter->prepare();
        presenter->show();
    }
    SDL_Window* window;
    std::optional<host::WindowPresenter> presenter;
};

class WindowUpdates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new testing_support::Xvfb("2200x1300x24");
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
            return;
        }
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        video_ = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    static void TearDownTestSuite() {
        if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        video_ = false;
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_ == nullptr) GTEST_SKIP() << "Xvfb is needed (Debian: xvfb)";
        if (!video_) GTEST_SKIP() << "no X11 video: " << SDL_GetError();
        if (!image_.ok()) GTEST_SKIP() << "libX11 cannot be loaded";
    }
    // Draws `frame` whole in `fresh` and counts the pixels that the X server shows
    // differently in `shown` (w x h); `first` is the index of the first of them.
    std::size_t differences(TestWindow& shown, TestWindow& fresh, std::uint32_t frame, int w, int h,
                            std::size_t& first) {
        fresh.presenter->invalidate();
        fresh.presenter->window_changed();
        fresh.presenter->update(frame);
        fresh.presenter->prepare();
        const std::vector<std::uint32_t> want = surface_pixels(fresh.window);
        const std::vector<std::uint32_t> got = image_.read(shown.window, w, h);
        first = want.size();
        const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        if (want.size() != size || got.size() != size) {
            ADD_FAILURE() << "read " << got.size() << " and drew " << want.size() << " pixels of " << size;
            return size;
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i)
            if (got[i] != want[i]) {
                ++wrong;
                first = std::min(first, i);
            }
        return wrong;
    }

    // Runs `test` in both scalings, each with its window and the window to compare with.
    static void in_both_scalings(const std::function<void(TestWindow& shown, TestWindow& fresh)>& test) {
        for (const host::Scaling scaling : {host::Scaling::sharp, host::Scaling::nearest}) {
            SCOPED_TRACE(scaling == host::Scaling::sharp ? "sharp" : "nearest");
            TestWindow shown(0, 960, 720, 0, scaling);
            TestWindow fresh(0, 960, 720, SDL_WINDOW_HIDDEN, scaling);
            ASSERT_TRUE(shown.window != nullptr && fresh.window != nullptr) << SDL_GetError();
            test(shown, fresh);
        }
    }

    static testing_support::Xvfb* xvfb_;
    static bool video_;
    ServerImage image_;
};

testing_support::Xvfb* WindowUpdates::xvfb_ = nullptr;
bool WindowUpdates::video_ = false;

void set_dac(std::uint8_t index, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    machine::dac_write_index(index);
    machine::dac_write_data(r);
    machine::dac_write_data(g);
    machine::dac_write_data(b);
}

std::uint8_t& vga_at(int x, int y) {
    return machine::pc.vga[static_cast<std::size_t>(y) * machine::screen_width + static_cast<std::size_t>(x)];
}

// A picture with something in every part: bands of colours 1..40, a bright block, dots.
void test_picture() {
    testing_support::fresh_pc();
    for (int y = 0; y < machine::screen_height; ++y)
        for (int x = 0; x < machine::screen_width; ++x)
            vga_at(x, y) = static_cast<std::uint8_t>(y % 40 == 0 || x % 53 == 0 ? 0 : 1 + (x / 8 + y / 5) % 40);
    for (int y = 80; y < 120; ++y)
        for (int x = 100; x < 180; ++x) vga_at(x, y) = 200;
    for (int i = 1; i <= 40; ++i)
        set_dac(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 3 % 64),
                static_cast<std::uint8_t>(i * 7 % 64), static_cast<std::uint8_t>(i * 11 % 64));
    set_dac(200, 63, 63, 20);
    set_dac(15, 63, 63, 63);
}

struct Step {
    const char* what;
    std::function<void(TestWindow&, const ServerImage&)> change;  // before the frame is shown
};

// Every step leaves the window exactly as a complete redraw of the same screen, whatever
// changed and however little: the window's pixels on the X server are compared with a
// second, hidden window whose presenter draws everything afresh each time.
TEST_F(WindowUpdates, TheServerShowsWhatACompleteRedrawShows) {
    const auto moved_star = [](int from_x, int from_y, int to_x, int to_y) {
        return [=](TestWindow&, const ServerImage&) {
            vga_at(from_x, from_y) = 0;
            vga_at(to_x, to_y) = 15;
        };
    };
    const std::vector<Step> steps = {
        {"the first picture", [](TestWindow&, const ServerImage&) {}},
        {"nothing changed", [](TestWindow&, const ServerImage&) {}},
        {"one star drawn", moved_star(0, 0, 160, 100)},
        {"the star moved one pixel", moved_star(160, 100, 161, 100)},
        {"the star moved one row down", moved_star(161, 100, 161, 101)},
        {"the star moved to the top left corner", moved_star(161, 101, 0, 0)},
        {"the star moved to the bottom right corner", moved_star(0, 0, 319, 199)},
        {"a single pixel in a band changed colour", [](TestWindow&, const ServerImage&) { vga_at(37, 63) = 9; }},
        {"pixels a few apart on one row changed, a block's edge and a band's, sent as one run",
         [](TestWindow&, const ServerImage&) {
             for (const int x : {95, 98, 104, 110, 181}) vga_at(x, 99) = 7;
             vga_at(100, 80) = 3;
             vga_at(107, 80) = 3;
         }},
        {"one colour of the palette changed (a flash)",
         [](TestWindow&, const ServerImage&) { set_dac(200, 10, 20, 63); }},
        {"four colours changed",
         [](TestWindow&, const ServerImage&) {
             for (const std::uint8_t c : {std::uint8_t{3}, std::uint8_t{8}, std::uint8_t{21}, std::uint8_t{39}})
                 set_dac(c, 63, 0, c);
         }},
        {"all the colours changed",
         [](TestWindow&, const ServerImage&) {
             for (int c = 1; c <= 40; ++c) set_dac(static_cast<std::uint8_t>(c), 20, static_cast<std::uint8_t>(c), 40);
         }},
        {"short stretches drawn in the block's colour, a different place on every row",
         [](TestWindow&, const ServerImage&) {
             for (int y = 0; y < machine::screen_height; ++y)
                 for (int x = 0; x < 12; ++x) vga_at((y * 37 + x) % machine::screen_width, y) = 200;
         }},
        {"every colour but the block's changed, the background's too",
         [](TestWindow&, const ServerImage&) {
             for (const int c : {0, 15}) set_dac(static_cast<std::uint8_t>(c), 40, 10, static_cast<std::uint8_t>(c));
             for (int c = 1; c <= 40; ++c) set_dac(static_cast<std::uint8_t>(c), 63, static_cast<std::uint8_t>(c), 0);
         }},
        {"a colour changed and a star moved",
         [](TestWindow&, const ServerImage&) {
             set_dac(200, 63, 0, 0);
             vga_at(319, 199) = 0;
             vga_at(5, 150) = 15;
         }},
        {"the window resized wider than 4:3",
         [](TestWindow& w, const ServerImage&) {
             SDL_SetWindowSize(w.window, 1000, 600);
             w.presenter->window_changed();
         }},
        {"a star moved after the resize", moved_star(5, 150, 6, 150)},
        {"the window resized taller than 4:3, to an odd size",
         [](TestWindow& w, const ServerImage&) {
             SDL_SetWindowSize(w.window, 501, 777);
             w.presenter->window_changed();
         }},
        {"a star moved in the odd size", moved_star(6, 150, 300, 10)},
        {"the window lost its contents and was exposed",
         [](TestWindow& w, const ServerImage& image) {
             image.clear(w.window);
             w.presenter->window_changed();
         }},
        {"the window resized back",
         [](TestWindow& w, const ServerImage&) {
             SDL_SetWindowSize(w.window, 960, 720);
             w.presenter->window_changed();
         }},
    };
    in_both_scalings([&](TestWindow& shown, TestWindow& fresh) {
        ASSERT_EQ(shown.presenter->backend(), host::WindowPresenter::Backend::surface);
        test_picture();
        std::uint32_t frame = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.change(shown, image_);
            TestWindow::pump();
            shown.frame(++frame);
            int w = 0, h = 0;
            SDL_GetWindowSize(shown.window, &w, &h);
            if (SDL_Surface* s = SDL_GetWindowSurface(fresh.window); s == nullptr || s->w != w || s->h != h) {
                SDL_SetWindowSize(fresh.window, w, h);
                TestWindow::pump();
            }
            std::size_t first = 0;
            EXPECT_EQ(differences(shown, fresh, frame, w, h, first), 0u)
                << "pixels the window shows differently from a complete redraw, the first at ("
                << (first % static_cast<std::size_t>(w)) << ", " << (first / static_cast<std::size_t>(w)) << ") in a "
                << w << " x " << h << " window";
        }
    });
}

// The show's own frames, stars, writer and scroller, with the flash lighting a glyph
// background colour on some of them: frame after frame the window shows what a complete
// redraw shows.
TEST_F(WindowUpdates, TheShowsFramesStayExact) {
    in_both_scalings([&](TestWindow& shown, TestWindow& fresh) {
        testing_support::fresh_pc();
        shell::answers.fast_cpu = 1;
        shell::set_start_palette();
        for (int i = 0; i < 150; ++i) shell::draw_frame();  // text, stars and scroller up
        for (std::uint32_t frame = 1; frame <= 60; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            shell::draw_frame();
            if (frame % 3 == 0)
                set_dac(static_cast<std::uint8_t>(51 + frame % 5), 63, static_cast<std::uint8_t>(frame), 0);
            TestWindow::pump();
            shown.frame(frame);
            std::size_t first = 0;
            ASSERT_EQ(differences(shown, fresh, frame, 960, 720, first), 0u)
                << "pixels the window shows differently from a complete redraw";
        }
    });
}

// The window's surface holds exactly what the screenshot's scalers make of the same picture
// (sharp: scale_picture_sharp; nearest-neighbour: scale_picture), with black bars around the
// 4:3 area: in windows that enlarge by a whole factor, by a fraction, wider and taller than
// 4:3, and smaller than the picture; after the first picture and after a frame that drew only
// what changed (a star moved and a colour changed).
TEST_F(WindowUpdates, TheSurfaceHoldsWhatTheScalersMake) {
    struct Case {
        const char* what;
        int w, h;
        bool text;
    };
    const std::vector<Case> cases = {
        {"three times the picture's width", 960, 720, false},
        {"twice the picture's width", 640, 480, false},
        {"six times the picture's width", 1920, 1440, false},
        {"a fraction of a pixel wider, wider than 4:3", 1000, 600, false},
        {"an odd size, taller than 4:3", 501, 777, false},
        {"smaller than the picture", 300, 225, false},
        {"text mode in a window of 960 x 720", 960, 720, true},
        {"text mode in a window of 1000 x 600", 1000, 600, true},
        {"text mode in a window smaller than its picture", 500, 375, true},
    };
    const auto reference = [](const host::ScreenPicture& in, host::Scaling scaling, int w, int h) {
        const host::PictureRect r = host::picture_rect(w, h);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        std::vector<std::uint8_t> rgb;
        if (scaling == host::Scaling::sharp) {
            host::scale_picture_sharp(in, r.w, r.h, rgb);
        } else {
            host::ScreenPicture scaled;
            host::scale_picture(in, r.w, r.h, scaled);
            for (const std::uint8_t i : scaled.pixels)
                for (const std::uint8_t c : scaled.palette[i]) rgb.push_back(c);
        }
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
                const std::uint8_t* p =
                    &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w) + static_cast<std::size_t>(x)) *
                         3];
                out[static_cast<std::size_t>(r.y + y) * static_cast<std::size_t>(w) +
                    static_cast<std::size_t>(r.x + x)] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            }
        return out;
    };
    for (const host::Scaling scaling : {host::Scaling::sharp, host::Scaling::nearest})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scaling == host::Scaling::sharp ? "sharp, " : "nearest, ") + c.what);
            TestWindow win(0, c.w, c.h, SDL_WINDOW_HIDDEN, scaling);
            ASSERT_TRUE(win.window != nullptr) << SDL_GetError();
            ASSERT_EQ(win.presenter->backend(), host::WindowPresenter::Backend::surface);
            int w = 0, h = 0;
            SDL_GetWindowSize(win.window, &w, &h);
            ASSERT_EQ(w, c.w);
            ASSERT_EQ(h, c.h);
            if (c.text) {
                testing_support::fresh_pc(machine::mode_text);
                machine::print_text("Is your CPU at least a 20 MHz one? (y/n)$");
            } else {
                test_picture();
            }
            for (std::uint32_t frame = 1; frame <= 2; ++frame) {
                SCOPED_TRACE(frame == 1 ? "the first picture" : "a frame drawn only where it changed");
                if (frame == 2 && c.text) {
                    machine::print_text("y$");
                } else if (frame == 2) {
                    vga_at(160, 100) = 15;
                    vga_at(0, 199) = 200;
                    set_dac(200, 10, 20, 63);
                }
                win.frame(frame);
                const std::vector<std::uint32_t> got = surface_pixels(win.window);
                const std::vector<std::uint32_t> want = reference(win.presenter->picture(), scaling, w, h);
                ASSERT_EQ(got.size(), want.size());
                std::size_t wrong = 0, first = got.size();
                for (std::size_t i = 0; i < got.size(); ++i)
                    if (got[i] != want[i]) {
                        ++wrong;
                        first = std::min(first, i);
                    }
                EXPECT_EQ(wrong, 0u) << "pixels differ from the scaler's, the first at ("
                                     << (first % static_cast<std::size_t>(w)) << ", "
                                     << (first / static_cast<std::size_t>(w)) << ")";
            }
        }
}

}  // namespace
