// SPDX-License-Identifier: GPL-2.0-or-later
// The window host. The key table on its own; then the real program in its window on a
// virtual X display (Xvfb): keys typed through the X server, the window resized and closed
// as a window manager would, screenshots of the window compared with the frame dumps of the
// same run and with the headless program's end screen, and every way to end the program.
// What depends on time (the sound device's close, the flash with the music) runs the host in
// this process on a clock and a sound device of the test's, so that no verdict depends on
// how fast or busy the machine is.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/capture/png_writer.h"
#include "host/errors.h"
#include "host/intro_host.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/window/audio_output.h"
#include "host/window/screenshot.h"
#include "host/window/sdl_keymap.h"
#include "host/window/window_host.h"
#include "machine/pc.h"
#include "png_reader.h"
#include "shell/intro.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- The key table --------------------------------------------------------------------------

TEST(SdlKeymap, ScanCodesAndCharacters) {
    struct Case {
        SDL_Scancode scancode;
        SDL_Keycode keycode;  // what the user's layout makes of the key
        std::uint16_t mod;
        std::uint8_t scan;
        std::uint8_t character;
        bool extended;
    };
    const Case cases[] = {
        {SDL_SCANCODE_N, SDLK_n, KMOD_NONE, 0x31, 'n', false},
        {SDL_SCANCODE_N, SDLK_n, KMOD_LSHIFT, 0x31, 'N', false},
        {SDL_SCANCODE_Y, SDLK_y, KMOD_CAPS, 0x15, 'Y', false},
        {SDL_SCANCODE_Y, SDLK_y, KMOD_CAPS | KMOD_RSHIFT, 0x15, 'y', false},
        {SDL_SCANCODE_Z, SDLK_y, KMOD_NONE, 0x2C, 'y', false},  // German layout: the key types y
        {SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL, 0x2E, 3, false},
        {SDL_SCANCODE_A, SDLK_a, KMOD_LALT, 0x1E, 0, false},
        {SDL_SCANCODE_3, SDLK_3, KMOD_NONE, 0x04, '3', false},
        {SDL_SCANCODE_1, SDLK_1, KMOD_LSHIFT, 0x02, '!', false},
        {SDL_SCANCODE_SLASH, SDLK_SLASH, KMOD_RSHIFT, 0x35, '?', false},
        {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, KMOD_NONE, 0x01, 27, false},
        {SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE, 0x1C, 13, false},
        {SDL_SCANCODE_SPACE, SDLK_SPACE, KMOD_NONE, 0x39, ' ', false},
        {SDL_SCANCODE_F1, SDLK_F1, KMOD_NONE, 0x3B, 0, false},
        {SDL_SCANCODE_F12, SDLK_F12, KMOD_NONE, 0x58, 0, false},
        {SDL_SCANCODE_UP, SDLK_UP, KMOD_NONE, 0x48, 0, true},
        {SDL_SCANCODE_KP_3, SDLK_KP_3, KMOD_NUM, 0x51, '3', false},
        {SDL_SCANCODE_KP_3, SDLK_KP_3, KMOD_NONE, 0x51, 0, false},  // Num Lock off: Page Down
        {SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, KMOD_NONE, 0x1C, 13, true},
    };
    for (const Case& c : cases) {
        const auto k = host::map_sdl_key(c.scancode, c.keycode, c.mod);
        ASSERT_TRUE(k.has_value()) << SDL_GetScancodeName(c.scancode);
        EXPECT_EQ(k->scan, c.scan) << SDL_GetScancodeName(c.scancode) << " mod " << c.mod;
        EXPECT_EQ(k->character, c.character) << SDL_GetScancodeName(c.scancode) << " mod " << c.mod;
        EXPECT_EQ(k->extended, c.extended) << SDL_GetScancodeName(c.scancode);
        EXPECT_FALSE(k->modifier) << SDL_GetScancodeName(c.scancode);
    }
    const auto shift = host::map_sdl_key(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE);
    ASSERT_TRUE(shift.has_value());
    EXPECT_EQ(shift->scan, 0x2A);
    EXPECT_TRUE(shift->modifier);
    EXPECT_FALSE(host::map_sdl_key(SDL_SCANCODE_AUDIOPLAY, SDLK_AUDIOPLAY, KMOD_NONE).has_value());
}

// --- Processes -------------------------------------------------------------------------------

bool on_path(const std::string& program) { return testing_support::find_on_path(program).has_value(); }

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: unset

// How long a window run that is ending may take to end. Only a bound on the wait, never a
// verdict on speed: a run ends in a few seconds, and the wait returns as soon as it does; a
// busy machine drawing through Mesa on the processor has been seen to need over 30 s.
constexpr auto ends_within = std::chrono::minutes(2);

// A program started in `cwd` with `env` applied, stdout and stderr into `log`. One still
// running when the test ends is killed with all it started, so that its window cannot be
// taken for the next one's.
class Running {
public:
    Running(const std::vector<std::string>& args, const fs::path& cwd, const Env& env, const fs::path& log)
        : process_(std::make_unique<testing_support::Process>(args, options(cwd, env, log))) {}
    long pid() const { return process_->pid(); }
    void signal(int sig) { process_->signal(sig); }

    // The exit code (128 + n for a death by signal n), or nothing while it still runs after
    // `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const std::optional<testing_support::Outcome> o = process_->wait_for(timeout);
        if (!o) return std::nullopt;
        return o->status();
    }

private:
    static testing_support::RunOptions options(const fs::path& cwd, const Env& env, const fs::path& log) {
        testing_support::RunOptions o;
        o.cwd = cwd;
        o.env = env;
        o.out = testing_support::Output::file;
        o.out_path = log;
        o.err = testing_support::Output::merged;
        o.time_limit = 10min;  // each wait has its own
        return o;
    }
    std::unique_ptr<testing_support::Process> process_;
};

Running spawn(const std::vector<std::string>& args, const fs::path& cwd, const Env& env, const fs::path& log) {
    return Running(args, cwd, env, log);
}

// starwriter headless with `args` in `dir`: the reference for what a window shows.
::testing::AssertionResult headless_run(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), STARWRITER_BINARY);
    testing_support::RunOptions o;
    o.cwd = dir;
    o.err = testing_support::Output::merged;
    o.time_limit = 60s;
    const testing_support::Outcome r = testing_support::run_program(args, o);
    if (r.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the headless run ended with " << r.status()
                                         << (r.timed_out ? " at its time limit" : "") << ": " << r.out;
}

// The GL driver is loaded and unloaded inside the system's libraries, after which a leak
// checker (in the sanitizer build) can no longer tell its allocations from ours.
std::pair<std::string, std::optional<std::string>> no_leak_check() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Removed when the test program ends, even after a failed assertion.
fs::path temp_dir(const char* what) { return testing_support::make_scratch_dir(std::string("starwriter-") + what); }

// Frame dumps of a run: number -> path, and whether the frame was in text mode.
struct Dump {
    int frame;
    fs::path png;
    bool text;
};
std::vector<Dump> dumps(const fs::path& dir) {
    std::vector<Dump> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".png") continue;
        const std::string stem = e.path().stem().string();
        if (stem.size() != 6 || !std::all_of(stem.begin(), stem.end(), ::isdigit)) continue;
        fs::path txt = e.path();
        txt.replace_extension(".txt");
        v.push_back({std::stoi(stem), e.path(), fs::exists(txt)});
    }
    std::sort(v.begin(), v.end(), [](const Dump& a, const Dump& b) { return a.frame < b.frame; });
    return v;
}

// --- Xvfb, and X11 as a user and a window manager use it -------------------------------------

// libX11 and libXtst, loaded at run time so that the test needs no X11 at build time.
class X11 {
public:
    using Display = void;
    using Window = unsigned long;
    using Atom = unsigned long;

    explicit X11(const std::string& display_name) {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        xfixes_ = ::dlopen("libXfixes.so.3", RTLD_NOW | RTLD_LOCAL);
        if (xfixes_ != nullptr) {
            void* p = ::dlsym(xfixes_, "XFixesGetCursorImage");
            std::memcpy(&cursor_image_, &p, sizeof p);
        }
        if (x11_ == nullptr || xtst_ == nullptr) return;
        load(x11_, "XOpenDisplay", open_display_);
        load(x11_, "XCloseDisplay", close_display_);
        load(x11_, "XDefaultRootWindow", default_root_);
        load(x11_, "XQueryTree", query_tree_);
        load(x11_, "XFetchName", fetch_name_);
        load(x11_, "XFree", free_);
        load(x11_, "XInternAtom", intern_atom_);
        load(x11_, "XSendEvent", send_event_);
        load(x11_, "XSync", sync_);
        load(x11_, "XResizeWindow", resize_window_);
        load(x11_, "XKeysymToKeycode", keysym_to_keycode_);
        load(x11_, "XStringToKeysym", string_to_keysym_);
        load(x11_, "XSetInputFocus", set_input_focus_);
        load(x11_, "XKillClient", kill_client_);
        load(xtst_, "XTestFakeKeyEvent", fake_key_);
        load(xtst_, "XTestFakeButtonEvent", fake_button_);
        load(x11_, "XWarpPointer", warp_pointer_);
        load(x11_, "XGetGeometry", get_geometry_);
        load(x11_, "XTranslateCoordinates", translate_);
        load(x11_, "XGetWindowProperty", get_property_);
        int (*(*set_error_handler)(int (*)(Display*, void*)))(Display*, void*) = nullptr;
        load(x11_, "XSetErrorHandler", set_error_handler);
        if (!complete_) return;
        // A window may go away between listing it and reading its name: not an error here.
        set_error_handler([](Display*, void*) { return 0; });
        display_ = open_display_(display_name.c_str());
    }
    ~X11() {
        if (display_ != nullptr) close_display_(display_);
        if (xtst_ != nullptr) ::dlclose(xtst_);
        if (xfixes_ != nullptr) ::dlclose(xfixes_);
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    bool ok() const { return display_ != nullptr; }

    // The window called `name`, once it is there: a top-level one, or one a window
    // manager's frame holds.
    std::optional<Window> find_window(const char* name, std::chrono::milliseconds timeout) {
        std::optional<Window> found;
        const std::function<void(Window, int)> search = [&](Window w, int depth) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (query_tree_(display_, w, &root, &parent, &children, &n) == 0) return;
            for (unsigned i = 0; i < n && !found; ++i) {
                char* title = nullptr;
                if (fetch_name_(display_, children[i], &title) != 0 && title != nullptr) {
                    if (std::strcmp(title, name) == 0) found = children[i];
                    free_(title);
                }
                if (!found && depth > 0) search(children[i], depth - 1);
            }
            if (children != nullptr) free_(children);
        };
        wait_until(
            [&] {
                search(default_root_(display_), 2);
                return found.has_value();
            },
            timeout);
        return found;
    }

    // Keys through the X server, as from the keyboard, into the window.
    void type(Window w, const std::vector<const char*>& held, const char* key) {
        set_input_focus_(display_, w, 2 /* RevertToParent */, 0);
        for (const char* h : held) fake_key_(display_, code(h), 1, 0);
        fake_key_(display_, code(key), 1, 0);
        fake_key_(display_, code(key), 0, 0);
        for (const char* h : held) fake_key_(display_, code(h), 0, 0);
        sync_(display_, 0);
    }

    // Whether the pointer shows: the cursor the server draws has a pixel that is not clear.
    // Nothing without the XFixes library.
    std::optional<bool> pointer_visible() {
        if (cursor_image_ == nullptr) return std::nullopt;
        struct CursorImage {  // XFixesCursorImage
            short x, y;
            unsigned short width, height, xhot, yhot;
            unsigned long serial;
            unsigned long* pixels;
            Atom atom;
            const char* name;
        };
        auto* image = static_cast<CursorImage*>(cursor_image_(display_));
        if (image == nullptr) return std::nullopt;
        bool seen = false;
        for (std::size_t i = 0; i < std::size_t{image->width} * image->height; ++i)
            seen = seen || (image->pixels[i] >> 24 & 0xFF) != 0;
        free_(image);
        return seen;
    }
    // The pointer moved by the user to (x, y) of the window.
    void move_pointer(Window w, int x, int y) {
        warp_pointer_(display_, 0, w, 0, 0, 0, 0, x, y);
        sync_(display_, 0);
    }

    // A click of the left button at (x, y) of the window.
    void click(Window w, int x, int y) {
        warp_pointer_(display_, 0, w, 0, 0, 0, 0, x, y);
        fake_button_(display_, 1, 1, 0);
        fake_button_(display_, 1, 0, 0);
        sync_(display_, 0);
    }
    // The window's size and its place on the screen.
    struct Geometry {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
    };
    std::optional<Geometry> geometry(Window w) {
        Window root = 0, child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (get_geometry_(display_, w, &root, &x, &y, &width, &height, &border, &depth) == 0) return std::nullopt;
        if (translate_(display_, w, root, 0, 0, &x, &y, &child) == 0) return std::nullopt;
        return Geometry{x, y, width, height};
    }

    // Whether the root window has `property` (a window manager sets some once it runs).
    bool root_has(const char* property) {
        const Atom atom = intern_atom_(display_, property, 1);  // 0 where no client named it yet
        if (atom == 0) return false;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (get_property_(display_, default_root_(display_), atom, 0, 1, 0, 0 /* AnyPropertyType */, &type, &format,
                          &items, &after, &data) != 0)
            return false;
        if (data != nullptr) free_(data);
        return type != 0;
    }

    // What a window manager does when the user resizes the window or clicks its close box.
    void resize(Window w, unsigned width, unsigned height) {
        resize_window_(display_, w, width, height);
        sync_(display_, 0);
    }
    void close(Window w) {
        struct ClientMessage {  // XClientMessageEvent, padded to an XEvent
            int type;
            unsigned long serial;
            int send_event;
            Display* display;
            Window window;
            Atom message_type;
            int format;
            long data[5];
            long pad[12];
        } e{};
        e.type = 33;  // ClientMessage
        e.window = w;
        e.message_type = intern_atom_(display_, "WM_PROTOCOLS", 0);
        e.format = 32;
        e.data[0] = static_cast<long>(intern_atom_(display_, "WM_DELETE_WINDOW", 0));
        send_event_(display_, w, 0, 0, &e);
        sync_(display_, 0);
    }
    // What xkill does: the server drops the window's client.
    void kill_client(Window w) {
        kill_client_(display_, w);
        sync_(display_, 0);
    }

private:
    template <typename F>
    void load(void* lib, const char* name, F& f) {
        void* p = ::dlsym(lib, name);
        if (p == nullptr) complete_ = false;
        std::memcpy(&f, &p, sizeof f);
    }
    unsigned code(const char* keysym) { return keysym_to_keycode_(display_, string_to_keysym_(keysym)); }

    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* xfixes_ = nullptr;
    void* (*cursor_image_)(Display*) = nullptr;
    bool complete_ = true;
    Display* display_ = nullptr;
    Display* (*open_display_)(const char*) = nullptr;
    int (*close_display_)(Display*) = nullptr;
    Window (*default_root_)(Display*) = nullptr;
    int (*query_tree_)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
    int (*fetch_name_)(Display*, Window, char**) = nullptr;
    int (*free_)(void*) = nullptr;
    Atom (*intern_atom_)(Display*, const char*, int) = nullptr;
    int (*send_event_)(Display*, Window, int, long, void*) = nullptr;
    int (*sync_)(Display*, int) = nullptr;
    int (*resize_window_)(Display*, Window, unsigned, unsigned) = nullptr;
    unsigned char (*keysym_to_keycode_)(Display*, unsigned long) = nullptr;
    unsigned long (*string_to_keysym_)(const char*) = nullptr;
    int (*set_input_focus_)(Display*, Window, int, unsigned long) = nullptr;
    int (*kill_client_)(Display*, unsigned long) = nullptr;
    int (*fake_key_)(Display*, unsigned, int, unsigned long) = nullptr;
    int (*fake_button_)(Display*, unsigned, int, unsigned long) = nullptr;
    int (*warp_pointer_)(Display*, Window, Window, int, int, unsigned, unsigned, int, int) = nullptr;
    int (*get_geometry_)(Display*, Window, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*) = nullptr;
    int (*translate_)(Display*, Window, Window, int, int, int*, int*, Window*) = nullptr;
    int (*get_property_)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*, unsigned long*,
                         unsigned char**) = nullptr;
};

// --- Pictures --------------------------------------------------------------------------------

struct Shot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB
    std::uint32_t at(int x, int y) const {
        return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

std::uint32_t be32(const std::string& d, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(d[at])} << 24 |
           std::uint32_t{static_cast<unsigned char>(d[at + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(d[at + 2])} << 8 | static_cast<unsigned char>(d[at + 3]);
}

// An XWD file of a 24/32-bit TrueColor screen: a header of big-endian words, the window's
// name, a colour map, then the pixels in the header's byte order.
std::optional<Shot> parse_xwd(const std::string& d) {
    if (d.size() < 100) return std::nullopt;
    const std::uint32_t header_size = be32(d, 0), version = be32(d, 4), format = be32(d, 8);
    const auto width = static_cast<int>(be32(d, 16)), height = static_cast<int>(be32(d, 20));
    const std::uint32_t byte_order = be32(d, 28), bits_per_pixel = be32(d, 44), bytes_per_line = be32(d, 48);
    const std::uint32_t red_mask = be32(d, 56), green_mask = be32(d, 60), blue_mask = be32(d, 64),
                        colours = be32(d, 76);
    if (version != 7 || format != 2 || bits_per_pixel != 32) return std::nullopt;
    const std::size_t pixels = header_size + std::size_t{colours} * 12;
    if (d.size() < pixels + std::size_t{bytes_per_line} * static_cast<std::size_t>(height)) return std::nullopt;
    auto channel = [](std::uint32_t v, std::uint32_t mask) {
        const int shift = __builtin_ctz(mask);
        return (v & mask) >> shift;
    };
    Shot s;
    s.width = width;
    s.height = height;
    s.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at =
                pixels + static_cast<std::size_t>(y) * bytes_per_line + static_cast<std::size_t>(x) * 4;
            const auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(d[at + i])}; };
            const std::uint32_t v = byte_order == 0 ? (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) : be32(d, at);
            s.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                channel(v, red_mask) << 16 | channel(v, green_mask) << 8 | channel(v, blue_mask);
        }
    }
    return s;
}

std::optional<Shot> grab(const std::string& display, unsigned long window) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const testing_support::Outcome r = testing_support::run_program({"xwd", "-silent", "-display", display, "-id", id});
    if (r.exit_code != 0) return std::nullopt;
    return parse_xwd(r.out);
}

std::uint32_t colour(const host::ScreenPicture& img, std::size_t i) {
    const host::Rgb& c = img.palette[img.pixels[i]];
    return std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
}

Shot to_shot(const host::ScreenPicture& img) {
    Shot s;
    s.width = img.width;
    s.height = img.height;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) s.rgb.push_back(colour(img, i));
    return s;
}

// Pixels of `area` in `shot` that show none of the source pixels their square covers (so a
// renderer's rounding at pixel edges passes, a wrong picture does not), and the source cells
// (cell_w x cell_h) they lie in. Stops counting at `limit`.
struct Difference {
    long pixels = 0;
    std::set<std::pair<int, int>> cells;
};
Difference compare_area(const Shot& shot, host::PictureRect area, const host::ScreenPicture& src, int cell_w,
                        int cell_h, long limit) {
    Difference diff;
    const std::int64_t sw = src.width, sh = src.height;
    for (int y = 0; y < area.h && diff.pixels < limit; ++y) {
        const auto sy0 = static_cast<int>(y * sh / area.h), sy1 = static_cast<int>(((y + 1) * sh - 1) / area.h);
        for (int x = 0; x < area.w && diff.pixels < limit; ++x) {
            const auto sx0 = static_cast<int>(x * sw / area.w), sx1 = static_cast<int>(((x + 1) * sw - 1) / area.w);
            const std::uint32_t shown = shot.at(area.x + x, area.y + y);
            bool ok = false;
            for (int sy = sy0; sy <= sy1 && !ok; ++sy)
                for (int sx = sx0; sx <= sx1 && !ok; ++sx)
                    ok = colour(src, static_cast<std::size_t>(sy * sw + sx)) == shown;
            if (!ok) {
                ++diff.pixels;
                diff.cells.insert({(x * src.width / area.w) / cell_w, (y * src.height / area.h) / cell_h});
            }
        }
    }
    return diff;
}

// Pixels of `area` in `shot` that are not the area-weighted mix of the source pixels their
// square covers (within `tolerance` a channel), and the source cells they lie in: what sharp
// scaling shows, every source pixel the same size and soft only where its edge cuts a pixel.
Difference compare_area_sharp(const Shot& shot, host::PictureRect area, const host::ScreenPicture& src, int cell_w,
                              int cell_h, int tolerance) {
    Difference diff;
    const double sx = static_cast<double>(src.width) / area.w, sy = static_cast<double>(src.height) / area.h;
    for (int y = 0; y < area.h; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < area.w; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double mix[3] = {0, 0, 0};
            for (int j = static_cast<int>(y0); j < src.height && j < y1; ++j) {
                const double hy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
                for (int i = static_cast<int>(x0); i < src.width && i < x1; ++i) {
                    const double wx = std::min<double>(i + 1, x1) - std::max<double>(i, x0);
                    const host::Rgb& c =
                        src.palette[src.pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(src.width) +
                                               static_cast<std::size_t>(i)]];
                    for (int k = 0; k < 3; ++k) mix[k] += c[static_cast<std::size_t>(k)] * wx * hy / (sx * sy);
                }
            }
            const std::uint32_t shown = shot.at(area.x + x, area.y + y);
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                const int channel = static_cast<int>(shown >> (16 - 8 * k) & 0xFF);
                ok = ok && std::abs(channel - mix[k]) <= tolerance;
            }
            if (!ok) {
                ++diff.pixels;
                diff.cells.insert({static_cast<int>(x0) / cell_w, static_cast<int>(y0) / cell_h});
            }
        }
    }
    return diff;
}

// Pixels outside `area` that are not black.
long bar_pixels_lit(const Shot& shot, host::PictureRect area) {
    long lit = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const bool inside = x >= area.x && x < area.x + area.w && y >= area.y && y < area.y + area.h;
            if (!inside && shot.at(x, y) != 0) ++lit;
        }
    return lit;
}

// The first mode 13h dump of `list` from frame `from` on that the picture area shows exactly.
std::optional<int> matching_dump(const Shot& shot, host::PictureRect area, const std::vector<Dump>& list, int from) {
    for (const Dump& d : list) {
        if (d.text || d.frame < from) continue;
        const host::ScreenPicture img = testing_support::read_indexed_png(d.png.string());
        if (compare_area(shot, area, img, 1, 1, 1).pixels == 0) return d.frame;
    }
    return std::nullopt;
}

// --- The window on Xvfb ----------------------------------------------------------------------

class WindowHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!on_path("Xvfb") || !on_path("xwd")) return;
        // What the window's libraries keep for later (Mesa's shader cache) stays out of the
        // user's own cache.
        cache_ = testing_support::make_scratch_dir("starwriter-cache");
        xvfb_ = new testing_support::Xvfb;
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_ == nullptr) GTEST_SKIP() << "Xvfb and xwd are needed (Debian: xvfb, x11-apps)";
        x_.emplace(xvfb_->display());
        if (!x_->ok()) GTEST_SKIP() << "libX11 / libXtst cannot be loaded";
    }

    Env window_env() const {
        return {{"DISPLAY", xvfb_->display()}, {"SDL_AUDIODRIVER", "dummy"}, {"XDG_CACHE_HOME", cache_.string()}};
    }
    // starwriter with `args` in its window, in `cwd`, with `env` added to the window's; its
    // messages go to cwd/log.txt.
    Running start_window(const fs::path& cwd, const std::vector<std::string>& args, const Env& env = {}) {
        std::vector<std::string> argv = {STARWRITER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Env all = window_env();
        all.insert(all.end(), env.begin(), env.end());
        return spawn(argv, cwd, all, cwd / "log.txt");
    }

    // The program's window, looked up once the dump `ready` shows the show has got that far:
    // SDL may replace the first window it makes when it sets up the drawing.
    std::optional<X11::Window> window_once(const fs::path& ready) {
        if (!wait_until([&] { return fs::exists(ready); }, 30s)) return std::nullopt;
        return x_->find_window("starwriter", 10s);
    }

    static testing_support::Xvfb* xvfb_;
    static fs::path cache_;
    std::optional<X11> x_;
};
testing_support::Xvfb* WindowHost::xvfb_ = nullptr;
fs::path WindowHost::cache_;

// One run from the show to the end screen, the window resized on the way: what it shows is
// what the dumps of the same retraces hold, in the 4:3 area with black bars, and the end
// screen is the headless program's.
TEST_F(WindowHost, ShowsWhatTheDumpsShowInTheFourThreeArea) {
    const fs::path dir = temp_dir("window");
    fs::create_directories(dir / "ref");
    fs::create_directories(dir / "win");
    ASSERT_TRUE(headless_run(dir / "ref", {"--headless", "--keys", "y n @5 esc", "--dump-frames", "frames"}));
    const std::vector<Dump> ref_dumps = dumps(dir / "ref" / "frames");
    ASSERT_FALSE(ref_dumps.empty());
    ASSERT_TRUE(ref_dumps.back().text);
    const host::ScreenPicture end_screen = testing_support::read_indexed_png(ref_dumps.back().png.string());

    const fs::path cwd = dir / "win";
    // With music: the flash changes glyph background colours from frame to frame.
    Running run(start_window(cwd, {"--keys", "y y 1 9", "--dump-frames", "frames", "--scaling", "nearest"}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    // The window is looked up once it shows the show: SDL may replace the first window it
    // makes when it sets up the drawing.
    const auto w = window_once(cwd / "frames" / "000150.png");
    ASSERT_TRUE(w.has_value()) << log();

    // The show, in a window wider than 4:3.
    x_->resize(*w, 1000, 600);
    const host::PictureRect wide = host::picture_rect(1000, 600);
    ASSERT_EQ(wide, (host::PictureRect{100, 0, 800, 600}));
    std::optional<Shot> shot;
    std::optional<int> shown;
    wait_until(
        [&] {
            shot = grab(xvfb_->display(), *w);
            if (!shot || shot->width != 1000 || shot->height != 600 || bar_pixels_lit(*shot, wide) != 0) return false;
            shown = matching_dump(*shot, wide, dumps(cwd / "frames"), 150);
            return shown.has_value();
        },
        20s);
    ASSERT_TRUE(shot.has_value()) << "no screenshot of the window";
    ASSERT_EQ(shot->width, 1000);
    EXPECT_EQ(bar_pixels_lit(*shot, wide), 0) << "the bars beside the picture are not black";
    EXPECT_TRUE(shown.has_value()) << "the window shows no retrace that the dumps hold";
    {
        // Every colour on screen is one the DAC held.
        std::set<std::uint32_t> dac;
        for (const Dump& d : dumps(cwd / "frames")) {
            if (d.text) continue;
            for (const host::Rgb& c : testing_support::read_indexed_png(d.png.string()).palette)
                dac.insert(std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2]);
        }
        long foreign = 0;
        for (int y = wide.y; y < wide.y + wide.h; ++y)
            for (int x = wide.x; x < wide.x + wide.w; ++x) foreign += dac.count(shot->at(x, y)) == 0 ? 1 : 0;
        EXPECT_EQ(foreign, 0) << "pixels in colours the DAC never held";
    }

    // F12: the picture as the window shows it; Shift+F12: the VGA's own 320 x 200.
    x_->type(*w, {}, "F12");
    std::this_thread::sleep_for(100ms);  // a release and a press at one instant are a key repeat
    x_->type(*w, {"Shift_L"}, "F12");
    ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "starwriter-0002.png"); }, 20s)) << log();
    std::this_thread::sleep_for(100ms);
    {
        const host::ScreenPicture as_shown = testing_support::read_indexed_png((cwd / "starwriter-0001.png").string());
        ASSERT_EQ(as_shown.width, 800);
        ASSERT_EQ(as_shown.height, 600);
        EXPECT_TRUE(matching_dump(to_shot(as_shown), {0, 0, 800, 600}, dumps(cwd / "frames"), 150).has_value());
        const host::ScreenPicture raw = testing_support::read_indexed_png((cwd / "starwriter-0002.png").string());
        ASSERT_EQ(raw.width, 320);
        ASSERT_EQ(raw.height, 200);
        bool same = false;
        for (const Dump& d : dumps(cwd / "frames")) {
            if (d.text || d.frame < 150) continue;
            const host::ScreenPicture img = testing_support::read_indexed_png(d.png.string());
            same = same || (img.pixels == raw.pixels && img.palette == raw.palette);
        }
        EXPECT_TRUE(same) << "Shift+F12 saved no retrace that the dumps hold";
    }

    // Esc typed in a window taller than 4:3 ends the show; the end screen is the headless one.
    x_->resize(*w, 960, 800);
    const host::PictureRect tall = host::picture_rect(960, 800);
    ASSERT_EQ(tall, (host::PictureRect{0, 40, 960, 720}));
    const int show_end = dumps(cwd / "frames").back().frame;
    x_->type(*w, {}, "Escape");
    ASSERT_TRUE(wait_until(
        [&] {
            const auto list = dumps(cwd / "frames");
            return std::any_of(list.begin(), list.end(), [&](const Dump& d) { return d.text && d.frame > show_end; });
        },
        10s))
        << "Esc did not end the show\n"
        << log();
    Difference diff;
    wait_until(
        [&] {
            shot = grab(xvfb_->display(), *w);
            if (!shot || shot->width != 960 || shot->height != 800 || bar_pixels_lit(*shot, tall) != 0) return false;
            diff = compare_area(*shot, tall, end_screen, 9, 16, 100000);
            return diff.cells.size() <= 1;
        },
        20s);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(bar_pixels_lit(*shot, tall), 0) << "the bars above and below the picture are not black";
    EXPECT_LE(diff.cells.size(), 1u) << diff.pixels << " pixels in " << diff.cells.size()
                                     << " cells differ from the headless end screen (only the cursor's may)";

    EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
    EXPECT_NE(log().find("saved starwriter-0001.png"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(cwd / "fnt3.tmp"));
    fs::remove_all(dir);
}

// Closing the window and the signals: the dialogue ends at once, the show takes the first
// one as Esc and a second one as the end; the temporary file never stays behind.
TEST_F(WindowHost, ClosingAndSignals) {
    enum class Act { close, sigint, sigterm, drop_connection };
    struct Case {
        const char* name;
        const char* keys;  // "y y": music wanted, the module file written, the device menu waits
        bool in_show;
        Act act;
        int times;
        int exit_code;
        bool end_screen;
    };
    const Case cases[] = {
        {"window closed at the device menu", "y y", false, Act::close, 1, 0, false},
        {"SIGINT at the first question", "", false, Act::sigint, 1, 130, false},
        {"SIGTERM in the show is Esc", "y y 1 9", true, Act::sigterm, 1, 0, true},
        {"window closed twice in the show", "y y 1 9", true, Act::close, 2, 0, false},
        {"SIGTERM twice in the show", "y y 1 9", true, Act::sigterm, 2, 143, false},
        // Xlib ends the program with exit code 1 when its connection breaks.
        {"X connection dropped in the show", "y y 1 9", true, Act::drop_connection, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cwd = temp_dir("close");
        Running run(start_window(cwd, {"--keys", c.keys, "--dump-frames", "frames"}));
        const auto log = [&] { return file_text(cwd / "log.txt"); };
        const int ready_frame = c.in_show ? 100 : 5;
        char ready[32];
        std::snprintf(ready, sizeof ready, "%06d.png", ready_frame);
        const auto w = window_once(cwd / "frames" / ready);
        ASSERT_TRUE(w.has_value()) << log();
        if (std::string(c.keys).rfind("y y", 0) == 0) {
            ASSERT_TRUE(fs::exists(cwd / "fnt3.tmp")) << "the music's temporary file was not written";
        }
        for (int i = 0; i < c.times; ++i) {
            if (i > 0) std::this_thread::sleep_for(150ms);  // well inside the 63-frame fade
            if (c.act == Act::close) x_->close(*w);
            else if (c.act == Act::drop_connection) x_->kill_client(*w);
            else run.signal(c.act == Act::sigint ? SIGINT : SIGTERM);
        }
        EXPECT_EQ(run.wait_exit(ends_within), c.exit_code) << log();
        // The end screen: text mode after the show.
        const auto list = dumps(cwd / "frames");
        const auto show = std::find_if(list.begin(), list.end(), [](const Dump& d) { return !d.text; });
        const bool end_screen = std::any_of(show, list.end(), [](const Dump& d) { return d.text; });
        EXPECT_EQ(end_screen, c.end_screen) << log();
        EXPECT_FALSE(fs::exists(cwd / "fnt3.tmp")) << "the temporary file was left behind";
        fs::remove_all(cwd);
    }
}

// F12, Alt+Enter, P, Pause and M belong to the host: at a question they answer nothing; a
// letter does.
TEST_F(WindowHost, HostKeysDoNotReachTheIntro) {
    const fs::path cwd = temp_dir("hostkeys");
    Running run(start_window(cwd, {"--dump-frames", "frames"}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    const auto w = window_once(cwd / "frames" / "000005.png");
    ASSERT_TRUE(w.has_value()) << log();
    // The newest text screen the window has finished dumping (the very newest may still
    // be being written).
    const auto screen_now = [&] {
        std::this_thread::sleep_for(300ms);
        const auto list = dumps(cwd / "frames");
        for (auto d = list.rbegin(); d != list.rend(); ++d) {
            fs::path txt = d->png;
            const std::string cells = file_text(txt.replace_extension(".txt"));
            if (cells.size() == 4000) return cells;
        }
        return std::string();
    };
    const std::string question = screen_now();
    x_->type(*w, {}, "F12");
    x_->type(*w, {"Alt_L"}, "Return");
    // Events are handled in order: once a second F12 has been saved, Alt+Enter has been
    // handled too, however busy the machine is.
    ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "starwriter-0001.png"); }, 20s)) << log();
    // P pauses and goes on, M mutes and unmutes, as does the Pause key: none is an answer.
    for (const char* key : {"p", "m", "Pause", "m", "p", "Pause"}) {
        x_->type(*w, {}, key);
        std::this_thread::sleep_for(50ms);
    }
    x_->type(*w, {}, "F12");
    ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "starwriter-0002.png"); }, 20s)) << log();
    EXPECT_EQ(screen_now(), question) << "a host key answered the question";
    x_->type(*w, {}, "n");
    EXPECT_TRUE(wait_until([&] { return screen_now() != question; }, 20s))
        << "a letter typed in the window did not answer the question";
    run.signal(SIGINT);
    EXPECT_EQ(run.wait_exit(ends_within), 130) << log();
    fs::remove_all(cwd);
}

TEST(WindowWithoutDisplay, SaysSoAndPointsAtHeadless) {
    const fs::path cwd = temp_dir("nodisplay");
    Running run(spawn({STARWRITER_BINARY, "--keys", "n n"}, cwd,
                      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", "x11"}},
                      cwd / "log.txt"));
    EXPECT_EQ(run.wait_exit(ends_within), 2);
    const std::string log = file_text(cwd / "log.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("display"), std::string::npos) << log;
    EXPECT_NE(log.find("--headless"), std::string::npos) << log;
    fs::remove_all(cwd);
}

}  // namespace

namespace {

// --- The end screen, pause and mute, where screenshots go, the window on the desktop ----------

// The newest dump that is complete (dumps are renamed into place, the text file first).
std::optional<Dump> newest_dump(const fs::path& dir) {
    const auto list = dumps(dir);
    if (list.empty()) return std::nullopt;
    return list.back();
}

// P typed into the window `w` running in `cwd`, then F12: the window takes its events in
// order, so once the screenshot is saved the show is paused, and the newest dump is the
// retrace it stopped on (a retrace writes its dump before it reads the window's events).
// Nothing if the screenshot does not come within 20 s.
std::optional<Dump> pause_show(X11& x, X11::Window w, const fs::path& cwd) {
    x.type(w, {}, "p");
    x.type(w, {}, "F12");
    if (!wait_until([&] { return fs::exists(cwd / "starwriter-0001.png"); }, 20s)) return std::nullopt;
    return newest_dump(cwd / "frames");
}

bool in_show(const fs::path& frames) {
    const auto list = dumps(frames);
    return std::any_of(list.begin(), list.end(), [](const Dump& d) { return !d.text; });
}

// Without a key script the intro's last screen stays after it has exited, the prompt's
// cursor blinking, until a key, a click or closing the window; the exit code is the intro's.
TEST_F(WindowHost, EndScreenStaysUntilAKeyAClickOrClosing) {
    const fs::path dir = temp_dir("endscreen");
    ASSERT_TRUE(headless_run(dir, {"--headless", "--keys", "n n @5 esc", "--dump-frames", "frames"}));
    const auto ref_end = newest_dump(dir / "frames");
    ASSERT_TRUE(ref_end && ref_end->text);
    const host::ScreenPicture end_screen = testing_support::read_indexed_png(ref_end->png.string());

    enum class Act { key, click, close, modifier_then_key };
    struct Case {
        const char* name;
        Act act;
    };
    const Case cases[] = {
        {"a key", Act::key},
        {"a click", Act::click},
        {"closing the window", Act::close},
        {"Shift alone does not end it, a key then does", Act::modifier_then_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cwd = temp_dir("endscreen-run");
        Running run(start_window(cwd, {"--dump-frames", "frames"}));
        const auto log = [&] { return file_text(cwd / "log.txt"); };
        const auto w = window_once(cwd / "frames" / "000003.png");
        ASSERT_TRUE(w.has_value()) << log();
        x_->type(*w, {}, "n");
        std::this_thread::sleep_for(100ms);
        x_->type(*w, {}, "n");
        ASSERT_TRUE(wait_until([&] { return in_show(cwd / "frames"); }, 20s)) << log();
        x_->type(*w, {}, "Escape");
        // The fade-out (63 retraces) and the end screen's 120: 2.6 s; then it stays.
        EXPECT_FALSE(run.wait_exit(5s).has_value()) << "the window closed with the intro\n" << log();
        const host::PictureRect area = host::picture_rect(960, 720);
        // Twelve shots at least, each checked against the end screen; more while only one
        // phase of the cursor has been seen (a loaded machine can make the shots fall in
        // step with the blinking).
        std::set<std::vector<std::uint32_t>> seen;
        for (int i = 0; i < 12 || (seen.size() < 2 && i < 40); ++i) {
            const auto shot = grab(xvfb_->display(), *w);
            ASSERT_TRUE(shot.has_value());
            ASSERT_EQ(shot->width, 960);
            const Difference diff = compare_area_sharp(*shot, area, end_screen, 9, 16, 3);
            EXPECT_LE(diff.cells.size(), 1u) << diff.pixels << " pixels in " << diff.cells.size()
                                             << " cells differ from the end screen (only the cursor's may)";
            seen.insert(shot->rgb);
            std::this_thread::sleep_for(i < 12 ? 60ms : 37ms);
        }
        EXPECT_GE(seen.size(), 2u) << "the cursor does not blink";

        switch (c.act) {
            case Act::key: x_->type(*w, {}, "space"); break;
            case Act::click: x_->click(*w, 480, 360); break;
            case Act::close: x_->close(*w); break;
            case Act::modifier_then_key:
                x_->type(*w, {}, "Shift_L");
                EXPECT_FALSE(run.wait_exit(1s).has_value()) << "Shift alone ended the end screen";
                x_->type(*w, {}, "Return");
                break;
        }
        EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
        fs::remove_all(cwd);
    }
    fs::remove_all(dir);
}

// P pauses: no retrace runs, the picture stays (drawn again when the window changes) and the
// run then goes on exactly where it was, as does one muted with M: the same trace as a run
// that was neither.
TEST_F(WindowHost, PauseAndMuteLeaveTheShowAsItWas) {
    const fs::path dir = temp_dir("pause");
    const std::string keys = "y y 1 9 @500 esc";  // music: the player runs in step, silent
    ASSERT_TRUE(headless_run(dir, {"--headless", "--keys", keys, "--trace", "trace.txt"}));

    const fs::path cwd = dir / "win";
    fs::create_directories(cwd);
    // No device: the player runs in step.
    Running run(start_window(cwd, {"--keys", keys, "--trace", "trace.txt", "--dump-frames", "frames"},
                             {{"SDL_AUDIODRIVER", "no-such-driver"}}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    const auto w = window_once(cwd / "frames" / "000150.png");
    ASSERT_TRUE(w.has_value()) << log();

    x_->type(*w, {}, "m");
    const std::optional<Dump> last = pause_show(*x_, *w, cwd);
    ASSERT_TRUE(last.has_value()) << log();
    const host::ScreenPicture paused = testing_support::read_indexed_png(last->png.string());
    {
        // As drawn retrace by retrace, changes only: the paused retrace's picture, every VGA
        // pixel 3 x 3.6 pixels of the window.
        std::optional<Shot> first;
        Difference d;
        wait_until(
            [&] {
                first = grab(xvfb_->display(), *w);
                if (!first || first->width != 960) return false;
                d = compare_area_sharp(*first, {0, 0, 960, 720}, paused, 1, 1, 3);
                return d.pixels == 0;
            },
            20s);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(d.pixels, 0) << "the picture drawn by changes is not the paused retrace's, scaled evenly";
    }
    // In a wide window, drawn again while paused: the last retrace's picture, 4:3 in the
    // middle, every VGA pixel the same size (2.75 x 3.3 pixels of the window).
    x_->resize(*w, 1100, 660);
    const host::PictureRect area = host::picture_rect(1100, 660);
    ASSERT_EQ(area, (host::PictureRect{110, 0, 880, 660}));
    std::optional<Shot> shot;
    Difference diff;
    wait_until(
        [&] {
            shot = grab(xvfb_->display(), *w);
            if (!shot || shot->width != 1100 || bar_pixels_lit(*shot, area) != 0) return false;
            diff = compare_area_sharp(*shot, area, paused, 1, 1, 3);
            return diff.pixels == 0;
        },
        20s);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, 1100);
    EXPECT_EQ(bar_pixels_lit(*shot, area), 0) << "the bars beside the picture are not black";
    EXPECT_EQ(diff.pixels, 0) << "pixels that are not the paused retrace's, scaled evenly";
    EXPECT_EQ(newest_dump(cwd / "frames")->frame, last->frame) << "retraces ran while paused";

    x_->type(*w, {}, "Pause");  // the Pause key goes on as P does
    EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
    EXPECT_EQ(file_text(cwd / "trace.txt"), file_text(dir / "trace.txt"))
        << "the paused and muted run computed something else";
    fs::remove_all(dir);
}

// F12 saves where it can: the current directory, else the pictures directory, else home;
// each time stderr says where the file went, or why it could not go anywhere.
TEST_F(WindowHost, ScreenshotsGoWhereTheyCanAndSaySo) {
    struct Case {
        const char* name;
        bool pictures;  // a pictures directory named in user-dirs.dirs
        bool home_writable;
        const char* where;  // under the home directory; nullptr: nowhere
    };
    const Case cases[] = {
        {"the pictures directory", true, true, "Shots/starwriter-0001.png"},
        {"the home directory", false, true, "starwriter-0001.png"},
        {"nowhere", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = temp_dir("shots");
        const fs::path home = c.home_writable ? dir / "home" : fs::path("/proc");
        fs::create_directories(dir / "config");
        if (c.home_writable) fs::create_directories(home);
        if (c.pictures) {
            fs::create_directories(home / "Shots");
            std::ofstream(dir / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                             << "XDG_PICTURES_DIR=\"$HOME/Shots\"\n";
        }
        // The current directory takes no files, not even from root.
        Env env = window_env();
        env.push_back({"HOME", home.string()});
        env.push_back({"XDG_CONFIG_HOME", (dir / "config").string()});
        env.push_back({"XDG_PICTURES_DIR", std::nullopt});
        Running run(
            spawn({STARWRITER_BINARY, "--dump-frames", (dir / "frames").string()}, "/proc", env, dir / "log.txt"));
        const auto log = [&] { return file_text(dir / "log.txt"); };
        const auto w = window_once(dir / "frames" / "000003.png");
        ASSERT_TRUE(w.has_value()) << log();
        x_->type(*w, {}, "F12");
        ASSERT_TRUE(wait_until([&] { return log().find("starwriter: s") != std::string::npos; }, 20s)) << log();
        std::this_thread::sleep_for(100ms);
        const std::string said = log();
        if (c.where != nullptr) {
            const fs::path file = home / c.where;
            EXPECT_TRUE(fs::exists(file)) << said;
            EXPECT_NE(said.find("saved " + file.string() + " (the current directory: "), std::string::npos) << said;
            // The question as shown: a 960 x 720 PNG.
            const std::string png = file_text(file);
            ASSERT_GE(png.size(), 24u);
            EXPECT_EQ(png.substr(1, 3), "PNG");
            EXPECT_EQ(be32(png, 16), 960u);
            EXPECT_EQ(be32(png, 20), 720u);
        } else {
            EXPECT_NE(said.find("starwriter: screenshot not saved: the current directory: "), std::string::npos)
                << said;
        }
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        run.signal(SIGINT);
        EXPECT_EQ(run.wait_exit(ends_within), 130) << log();
        fs::remove_all(dir);
    }
}

// A window manager to frame the window and tell the usable desktop.
class WindowManager {
public:
    explicit WindowManager(const std::string& display) {
        if (!on_path("openbox")) return;
        // Its log, session files and settings in a folder of its own, not the user's.
        const fs::path home = dir_.path();
        manager_.emplace(spawn({"openbox"}, "/",
                               {{"DISPLAY", display},
                                {"HOME", home.string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"XDG_DATA_HOME", (home / "data").string()}},
                               home / "openbox.log"));
    }
    ~WindowManager() {
        if (manager_) {
            manager_->signal(SIGTERM);
            manager_->wait_exit(10s);
        }
    }
    bool running() const { return manager_.has_value(); }

private:
    testing_support::ScratchDir dir_{"starwriter-openbox"};  // removed once the manager has ended
    std::optional<Running> manager_;
};

// --scale 5 asks for 1600 x 1200 on a 1280 x 1024 screen: the window opens smaller, whole,
// on the screen with its frame, and says so; also when the window manager comes only after
// the window is up (as a busy machine's may frame it late).
TEST_F(WindowHost, ALargeScaleFitsTheDesktop) {
    if (!on_path("openbox")) GTEST_SKIP() << "a window manager is needed (Debian: openbox)";
    for (const bool manager_first : {true, false}) {
        SCOPED_TRACE(manager_first ? "the manager runs before the window opens" : "the manager comes after");
        std::optional<WindowManager> wm;
        const auto start_manager = [&] {
            wm.emplace(xvfb_->display());
            return wait_until([&] { return x_->root_has("_NET_SUPPORTING_WM_CHECK") && x_->root_has("_NET_WORKAREA"); },
                              30s);
        };
        if (manager_first) {
            ASSERT_TRUE(start_manager()) << "the window manager did not take the screen";
        }
        const fs::path cwd = temp_dir("fit");
        // The keys run out in the show, which goes on until the signal below.
        Running run(start_window(cwd, {"--scale", "5", "--keys", "n n", "--dump-frames", "frames"}));
        const auto log = [&] { return file_text(cwd / "log.txt"); };
        ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "frames" / "000030.png"); }, 30s)) << log();
        if (!manager_first) {
            ASSERT_TRUE(start_manager()) << "the window manager did not take the screen";
        }
        std::optional<X11::Geometry> g;
        const auto w = x_->find_window("starwriter", 10s);
        ASSERT_TRUE(w.has_value()) << log();
        // Framed, the window is fitted again: until then it is the whole screen's width.
        wait_until(
            [&] {
                g = x_->geometry(*w);
                return g && g->width < 1280;
            },
            30s);
        ASSERT_TRUE(g.has_value());
        EXPECT_NE(log().find("does not fit the desktop"), std::string::npos) << log();
        EXPECT_GE(g->x, 0);
        EXPECT_GT(g->y, 0) << "no room for the title bar";
        EXPECT_LE(g->x + static_cast<int>(g->width), 1280);
        EXPECT_LE(g->y + static_cast<int>(g->height), 1024);
        EXPECT_EQ(g->width * 3, g->height * 4) << g->width << " x " << g->height;
        run.signal(SIGTERM);  // as Esc: the fade-out, the end screen, the exit
        EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
        fs::remove_all(cwd);
    }
}

}  // namespace

namespace {

// Frame -> the flash's level (vu3) for the show's frames at full volume, from a trace.
std::vector<std::pair<int, int>> show_levels(const std::string& trace) {
    std::vector<std::pair<int, int>> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" mode=13 ") == std::string::npos || line.find(" vol=64") == std::string::npos) continue;
        const std::size_t vu = line.find(" vu3=");
        if (vu == std::string::npos) continue;
        out.emplace_back(std::stoi(line.substr(0, 6)), std::stoi(line.substr(vu + 5)));
    }
    return out;
}

// The frames whose level is above the frame before's: a note's flash.
std::set<int> rises(const std::vector<std::pair<int, int>>& levels) {
    std::set<int> out;
    for (std::size_t i = 1; i < levels.size(); ++i)
        if (levels[i].first == levels[i - 1].first + 1 && levels[i].second > levels[i - 1].second)
            out.insert(levels[i].first);
    return out;
}

// The share of frames whose level differs from the frame before.
double level_change_share(const std::vector<std::pair<int, int>>& levels) {
    int pairs = 0, changed = 0;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        if (levels[i].first != levels[i - 1].first + 1) continue;
        ++pairs;
        changed += levels[i].second != levels[i - 1].second ? 1 : 0;
    }
    return pairs == 0 ? 0.0 : static_cast<double>(changed) / pairs;
}

TEST(ScreenshotDirs, CurrentThenPicturesThenHome) {
    const fs::path dir = temp_dir("dirs");
    const fs::path home = dir / "home";
    fs::create_directories(home / "Bilder");
    fs::create_directories(dir / "elsewhere" / "shots");
    fs::create_directories(dir / "config");
    fs::create_directories(home / ".config");
    std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                     << "  XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"" << (dir / "elsewhere" / "shots").string() << "\"\n";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        std::vector<std::string> dirs;
    };
    const std::string h = home.string();
    const Case cases[] = {
        {"user-dirs.dirs under XDG_CONFIG_HOME, from $HOME",
         {{"HOME", h}, {"XDG_CONFIG_HOME", (dir / "config").string()}},
         {".", h + "/Bilder", h}},
        {"user-dirs.dirs under ~/.config, an absolute path",
         {{"HOME", h}},
         {".", (dir / "elsewhere" / "shots").string(), h}},
        {"XDG_PICTURES_DIR itself", {{"HOME", h}, {"XDG_PICTURES_DIR", h + "/Bilder"}}, {".", h + "/Bilder", h}},
        {"a pictures directory that is not there", {{"HOME", h}, {"XDG_PICTURES_DIR", h + "/Pictures"}}, {".", h}},
        {"a relative one is not taken",
         {{"HOME", h}, {"XDG_PICTURES_DIR", "Bilder"}, {"XDG_CONFIG_HOME", "/nonexistent"}},
         {".", h}},
        {"no home", {}, {"."}},
    };
    for (const Case& c : cases) {
        const auto env = [&](const char* name) -> const char* {
            for (const auto& [k, v] : c.env)
                if (std::strcmp(k, name) == 0) return v.c_str();
            return nullptr;
        };
        EXPECT_EQ(host::screenshot_dirs(env), c.dirs) << c.name;
    }
    fs::remove_all(dir);
}

// A file or a link already under the next name is never written through: the screenshot
// takes a free number, and a directory that takes no file hands over to the next one.
TEST(SaveScreenshot, NeverWritesThroughAndFallsBack) {
    const fs::path dir = temp_dir("save");
    const fs::path target = dir / "precious.txt";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir / "starwriter-0001.png");
    fs::create_directories(dir / "second");
    const auto write = [](const std::string& path) { std::ofstream(path) << "png"; };
    // 0001 is a link: 0002 is the next free number.
    auto saved = host::save_screenshot({dir.string()}, write);
    ASSERT_TRUE(saved.path.has_value()) << saved.note;
    EXPECT_EQ(*saved.path, (dir / "starwriter-0002.png").string());
    EXPECT_EQ(file_text(target), "keep");
    EXPECT_EQ(file_text(dir / "starwriter-0002.png"), "png");
    // A directory that is not there, then one that takes it.
    saved = host::save_screenshot({(dir / "missing").string(), (dir / "second").string()}, write);
    ASSERT_TRUE(saved.path.has_value());
    EXPECT_EQ(*saved.path, (dir / "second" / "starwriter-0001.png").string());
    EXPECT_NE(saved.note.find((dir / "missing").string() + ": "), std::string::npos) << saved.note;
    // A writer that fails: nothing is left behind, and the reason is kept.
    saved = host::save_screenshot({(dir / "second").string()},
                                  [](const std::string&) { throw host::HostError("disk full"); });
    EXPECT_FALSE(saved.path.has_value());
    EXPECT_NE(saved.note.find("disk full"), std::string::npos) << saved.note;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "second")) ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
    fs::remove_all(dir);
}

}  // namespace

namespace {

// The pointer goes after two seconds still over the window and comes back when it moves; in
// fullscreen it stays away. The window's two seconds are real ones, so the time allowed past
// them is made of how long the window took to answer a key just before, on this machine now.
TEST_F(WindowHost, PointerHidesWhenStillAndInFullscreen) {
    if (!x_->pointer_visible().has_value()) GTEST_SKIP() << "libXfixes is needed (Debian: libxfixes3)";
    const fs::path cwd = temp_dir("pointer");
    Running run(start_window(cwd, {"--dump-frames", "frames"}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    const auto w = window_once(cwd / "frames" / "000003.png");
    ASSERT_TRUE(w.has_value()) << log();
    const auto asked = std::chrono::steady_clock::now();
    x_->type(*w, {}, "F12");
    ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "starwriter-0001.png"); }, 20s)) << log();
    const auto answer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    const auto margin = 4 * answer + 250ms;

    x_->move_pointer(*w, 400, 300);
    EXPECT_TRUE(wait_until([&] { return x_->pointer_visible() == true; }, 20s)) << "no pointer after a move";
    EXPECT_TRUE(wait_until([&] { return x_->pointer_visible() == false; }, 2s + margin))
        << "the pointer stays while still, " << margin.count() << " ms past the two seconds";
    x_->move_pointer(*w, 420, 310);
    EXPECT_TRUE(wait_until([&] { return x_->pointer_visible() == true; }, 20s)) << "the pointer does not come back";
    x_->type(*w, {"Alt_L"}, "Return");
    EXPECT_TRUE(wait_until([&] { return x_->pointer_visible() == false; }, 20s))
        << "a pointer over the fullscreen picture";
    x_->move_pointer(*w, 200, 200);
    std::this_thread::sleep_for(margin);  // time to bring it back, were it to
    EXPECT_EQ(x_->pointer_visible(), false) << "moving brings the pointer back in fullscreen";
    run.signal(SIGINT);
    EXPECT_EQ(run.wait_exit(ends_within), 130) << log();
    fs::remove_all(cwd);
}

}  // namespace

namespace {

// SDL's own device, playing into a file as fast as the music goes: it plays what the player
// made, sample for sample, and --wav keeps the same.
TEST_F(WindowHost, TheSoundDevicePlaysWhatThePlayerMade) {
    const fs::path cwd = temp_dir("device");
    Running run(start_window(cwd, {"--keys", "y y 3 2 1 @300 esc", "--wav", "made.wav"},
                             {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", (cwd / "played.raw").string()}}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    ASSERT_EQ(run.wait_exit(ends_within), 0) << log();
    const std::string played = file_text(cwd / "played.raw");
    const std::string made = file_text(cwd / "made.wav");
    ASSERT_GT(made.size(), 44u);
    const std::string music = made.substr(44);
    // The device may not have written its last buffers when it is closed.
    ASSERT_GE(played.size(), music.size() / 2) << log();
    const std::size_t common = std::min(played.size(), music.size());
    EXPECT_EQ(played.substr(0, common), music.substr(0, common)) << "the device played something else than the music";
    EXPECT_GT(std::count_if(music.begin(), music.end(), [](char c) { return static_cast<unsigned char>(c) != 0x80; }),
              4004)
        << "no music";
    fs::remove_all(cwd);
}

}  // namespace

namespace {

// With a graphics card's renderer (OpenGL, here drawn by Mesa on the processor when asked
// for by name) sharp scaling enlarges by whole factors and smooths the rest: every pixel is
// a mix of the VGA pixels beside it, and the edges between them are soft, not stepped.
TEST_F(WindowHost, RendererScalesSharplyToo) {
    const fs::path cwd = temp_dir("renderer");
    Running run(start_window(cwd, {"--keys", "y n @400 esc", "--dump-frames", "frames"},
                             {{"SDL_RENDER_DRIVER", "opengl"}, no_leak_check()}));
    const auto log = [&] { return file_text(cwd / "log.txt"); };
    const auto w = window_once(cwd / "frames" / "000100.png");
    ASSERT_TRUE(w.has_value()) << log();
    const std::optional<Dump> last = pause_show(*x_, *w, cwd);
    ASSERT_TRUE(last.has_value()) << log();
    const host::ScreenPicture src = testing_support::read_indexed_png(last->png.string());
    const auto shot = grab(xvfb_->display(), *w);
    ASSERT_TRUE(shot.has_value());
    ASSERT_EQ(shot->width, 960);
    ASSERT_EQ(shot->height, 720);
    std::set<std::uint32_t> palette;
    for (const host::Rgb& c : src.palette) palette.insert(std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2]);
    long outside = 0, blended = 0;
    for (int y = 0; y < 720; ++y) {
        // The VGA rows within a pixel of this one's edges (3 x 3.6 pixels each).
        const int sy0 = std::max(0, (y - 1) * 200 / 720), sy1 = std::min(199, (y + 2) * 200 / 720);
        for (int x = 0; x < 960; ++x) {
            const int sx0 = std::max(0, (x - 1) / 3), sx1 = std::min(319, (x + 1) / 3);
            const std::uint32_t shown = shot->at(x, y);
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                int lo = 255, hi = 0;
                for (int sy = sy0; sy <= sy1; ++sy)
                    for (int sx = sx0; sx <= sx1; ++sx) {
                        const int v = colour(src, static_cast<std::size_t>(sy * 320 + sx)) >> (16 - 8 * k) & 0xFF;
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                const int v = static_cast<int>(shown >> (16 - 8 * k) & 0xFF);
                inside = inside && v >= lo - 2 && v <= hi + 2;
            }
            outside += inside ? 0 : 1;
            blended += palette.count(shown) == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(outside, 0) << "pixels that are not a mix of the VGA pixels beside them";
    EXPECT_GT(blended, 1000) << "no soft edges: the picture is not scaled sharply";
    x_->type(*w, {}, "p");
    EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
    fs::remove_all(cwd);
}

}  // namespace

namespace {

bool opens(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool graphics_card_here() {
    if (opens("/dev/nvidiactl")) return true;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().rfind("renderD", 0) == 0 && opens(entry.path().string())) return true;
    return false;
}

// The OpenGL libraries the process has mapped.
std::set<std::string> gl_libraries(long pid) {
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        for (const char* gl : {"libGL.", "libGLX", "libEGL", "libGLES", "_dri.so", "libgallium", "libLLVM"})
            if (name.find(gl) != std::string::npos) found.insert(name);
    }
    return found;
}

// Where no graphics card draws, the window draws on its own surface without loading an
// OpenGL stack it would not use (Mesa's software one is some 60 MB and a thread per core);
// a renderer asked for by name is still made.
TEST_F(WindowHost, NoOpenGLWithoutAGraphicsCard) {
    if (graphics_card_here()) GTEST_SKIP() << "a graphics card is present";
    struct Case {
        const char* render_driver;  // nullptr: none named
        bool gl_loaded;
    };
    for (const Case c : {Case{nullptr, false}, Case{"software", false}, Case{"opengl", true}}) {
        const fs::path cwd = temp_dir("nogl");
        Env env = {no_leak_check()};
        if (c.render_driver != nullptr) env.push_back({"SDL_RENDER_DRIVER", c.render_driver});
        Running run(start_window(cwd, {"--keys", "y n @200 esc", "--dump-frames", "frames"}, env));
        const auto log = [&] { return file_text(cwd / "log.txt"); };
        ASSERT_TRUE(wait_until([&] { return fs::exists(cwd / "frames" / "000100.png"); }, 30s)) << log();
        const std::set<std::string> gl = gl_libraries(run.pid());
        std::string names;
        for (const std::string& n : gl) names += n + " ";
        EXPECT_EQ(!gl.empty(), c.gl_loaded) << (c.render_driver ? c.render_driver : "no driver named") << ": " << names;
        EXPECT_EQ(run.wait_exit(ends_within), 0) << log();
        fs::remove_all(cwd);
    }
}

}  // namespace

namespace {

// --- The window in this process, on a clock and a sound device of the test's ---------------

// The window host's time: it moves only when the host reads the clock (a microsecond a read)
// or sleeps (to the deadline exactly), on the thread that runs the host. What falls due on
// the way (the sound device's buffers, the test's key presses) runs at its moment on that
// thread, so that a run is the same on any machine however busy it is.
class VirtualClock final : public host::PaceClock {
public:
    // What happens at set times: `due` is the next one (or nothing), `run` makes it happen.
    struct Events {
        virtual std::optional<std::int64_t> due() = 0;
        virtual void run() = 0;

    protected:
        ~Events() = default;
    };

    std::int64_t now_ns() override { return move_to(time() + read_ns); }
    void sleep_until_ns(std::int64_t deadline_ns) override { move_to(deadline_ns); }

    std::int64_t time() const {
        std::lock_guard lock(mutex_);
        return t_;
    }
    // Holds up the host's thread for `ns`, as a call that blocks it would.
    void spend(std::int64_t ns) { move_to(time() + ns); }
    // On another thread than the host's: returns once the host's time has reached `t`, true;
    // false if the host's time stood still meanwhile for `stood_still` of real time (the
    // host waits for this thread).
    bool wait_until(std::int64_t t, std::chrono::seconds stood_still) {
        std::unique_lock lock(mutex_);
        std::int64_t seen = t_;
        while (t_ < t) {
            if (!moved_.wait_for(lock, stood_still, [&] { return t_ != seen; })) return false;
            seen = t_;
        }
        return true;
    }
    void add(Events& events) { events_.push_back(&events); }

    static constexpr std::int64_t read_ns = 1'000;

private:
    std::int64_t move_to(std::int64_t to) {
        if (running_) return time();  // what runs at its moment sees that moment
        for (;;) {
            Events* next = nullptr;
            std::int64_t at = to;
            for (Events* e : events_)
                if (const auto d = e->due(); d && *d <= at) {
                    next = e;
                    at = *d;
                }
            set(std::max(time(), at));
            if (next == nullptr) return time();
            running_ = true;
            next->run();
            running_ = false;
        }
    }
    void set(std::int64_t t) {
        {
            std::lock_guard lock(mutex_);
            t_ = t;
        }
        moved_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable moved_;
    std::int64_t t_ = 5'000'000'000;  // the monotonic clock does not start at 0
    bool running_ = false;            // only ever touched on the host's thread
    std::vector<Events*> events_;
};

// A sound device on the virtual clock. Once resumed it asks for a buffer of its own size at
// once and then each time the one before has been played: `calls` calls of the host's size
// in a row, as SDL fills a device buffer larger than the host's, each buffer heard from the
// moment it is taken. A close takes `close_ns`: on the host's thread that much of its time,
// on another thread until the host's time has gone that far past the device's stop.
class VirtualDevice final : public host::AudioOutput, public VirtualClock::Events {
public:
    VirtualDevice(VirtualClock& clock, int calls, std::int64_t close_ns)
        : clock_(clock), calls_(calls), close_ns_(close_ns), host_thread_(std::this_thread::get_id()) {
        clock.add(*this);
    }

    bool start(std::string&) override { return true; }
    std::uint32_t open(std::uint32_t rate_hz, std::uint16_t samples, SDL_AudioCallback callback, void* userdata,
                       std::string&) override {
        std::lock_guard lock(state_);
        ++opened;
        rate_hz_ = rate_hz;
        samples_ = samples;
        callback_ = callback;
        userdata_ = userdata;
        running_ = false;
        return 1;
    }
    void pause(std::uint32_t, bool paused) override {
        std::lock_guard lock(state_);
        running_ = !paused;
        if (running_) {
            start_ns_ = clock_.time();
            periods_ = 0;
        } else {
            stopped_ns_ = clock_.time();
        }
    }
    void lock(std::uint32_t) override { callback_lock_.lock(); }
    void unlock(std::uint32_t) override { callback_lock_.unlock(); }
    void close(std::uint32_t) override {
        std::int64_t from = 0;
        {
            // Counted from the host's stop, not from when a thread of its got round to the
            // close, which on a busy machine may be well into the end screen's time.
            std::lock_guard lock(state_);
            from = running_ || stopped_ns_ < 0 ? clock_.time() : stopped_ns_;
            running_ = false;
        }
        if (std::this_thread::get_id() == host_thread_) {
            closed_on_host_thread = true;
            clock_.spend(close_ns_);
        } else if (!clock_.wait_until(from + close_ns_, std::chrono::seconds(30))) {
            close_waited_for = true;
        }
        closed = true;
    }

    std::optional<std::int64_t> due() override {
        std::lock_guard lock(state_);
        if (!running_) return std::nullopt;
        return start_ns_ + static_cast<std::int64_t>(periods_ * std::uint64_t{samples_} *
                                                     static_cast<std::uint64_t>(calls_) * 1'000'000'000 / rate_hz_);
    }
    void run() override {
        std::lock_guard lock(callback_lock_);
        ++periods_;
        std::vector<std::uint8_t> buffer(samples_);
        for (int i = 0; i < calls_; ++i) {
            callback_(userdata_, buffer.data(), static_cast<int>(buffer.size()));
            played.insert(played.end(), buffer.begin(), buffer.end());
        }
    }

    std::vector<std::uint8_t> played;  // what the speaker got, in order
    int opened = 0;
    bool closed_on_host_thread = false;
    bool close_waited_for = false;  // the host's time stood still until the close was over
    std::atomic<bool> closed{false};

private:
    VirtualClock& clock_;
    const int calls_;
    const std::int64_t close_ns_;
    const std::thread::id host_thread_;
    std::mutex state_;
    std::recursive_mutex callback_lock_;  // as SDL's device lock, which the callback runs under
    bool running_ = false;
    std::uint32_t rate_hz_ = 0;
    std::uint16_t samples_ = 0;
    SDL_AudioCallback callback_ = nullptr;
    void* userdata_ = nullptr;
    std::int64_t start_ns_ = 0;
    std::uint64_t periods_ = 0;
    std::int64_t stopped_ns_ = -1;  // the last pause
};

// The intro with the options of `args` in a window of this process on the virtual display,
// in `cwd`, its time and sound from `clock` and `device`: its exit code and --stats figures.
struct InProcessRun {
    int code = -1;
    host::PaceStats stats;
};
InProcessRun run_in_process(const std::string& display, const fs::path& cwd, const std::vector<std::string>& args,
                            VirtualClock& clock, VirtualDevice& device) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");
    struct InDir {  // the intro's own files go to the current directory
        explicit InDir(const fs::path& dir) : was(fs::current_path()) { fs::current_path(dir); }
        ~InDir() { fs::current_path(was); }
        fs::path was;
    } in_dir(cwd);
    const host::Options options = host::parse_options(args);
    machine::pc = machine::Pc{};  // as at program start
    shell::reset_intro_state();
    host::SdlHost host(options, host::parse_key_script(options.keys.value_or("")), clock, device);
    InProcessRun run;
    run.code = host::run_intro_on(host);
    run.stats = host.pace_stats();
    return run;
}

// When the music stops, the sound device goes without holding up the retraces: its close,
// which takes 60 ms with some drivers (four ticks) and here as long as the case says (less
// than the end screen's 1.7 s, which the close must not outlast), runs while the end
// screen's retraces come on their ticks.
TEST_F(WindowHost, MusicShutDownMissesNoTick) {
    for (const std::int64_t close_ns : {std::int64_t{60'000'000}, std::int64_t{1'000'000'000}}) {
        SCOPED_TRACE(std::to_string(close_ns / 1'000'000) + " ms to close the device");
        const fs::path cwd = temp_dir("shutdown");
        VirtualClock clock;
        VirtualDevice device(clock, 1, close_ns);
        const InProcessRun run = run_in_process(xvfb_->display(), cwd, {"--keys", "y y 3 2 1 @300 esc"}, clock, device);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(device.opened, 1);
        EXPECT_TRUE(device.closed);
        EXPECT_FALSE(device.closed_on_host_thread) << "the retraces waited for the device's close";
        EXPECT_FALSE(device.close_waited_for) << "the window stood still until the device had closed";
        EXPECT_EQ(run.stats.missed, 0u) << host::format_stats(run.stats);
        EXPECT_GT(run.stats.frames, 300u) << host::format_stats(run.stats);
        fs::remove_all(cwd);
    }
}

// With a sound device at 4 kHz the flash moves on the frames it moves on headless, whatever
// the size of the device's buffers: each frame shows the levels of the sound heard with it,
// not those of the last buffer the device took.
TEST_F(WindowHost, FlashFollowsTheMusicWithASoundDevice) {
    const fs::path dir = temp_dir("flash");
    const std::string keys = "y y 3 2 1 @420 esc";  // Sound Blaster at 4,004 Hz
    ASSERT_TRUE(headless_run(dir, {"--headless", "--keys", keys, "--trace", "trace.txt"}));
    const auto headless = show_levels(file_text(dir / "trace.txt"));
    ASSERT_GT(headless.size(), 300u);
    const double h = level_change_share(headless);
    EXPECT_GT(h, 0.5);
    struct Case {
        const char* what;
        int calls;  // of the window's buffer size, to fill one of the device's
    };
    for (const Case c :
         {Case{"buffers of the window's size", 1}, Case{"buffers of four times that, in four calls", 4}}) {
        SCOPED_TRACE(c.what);
        const fs::path cwd = dir / std::to_string(c.calls);
        fs::create_directories(cwd);
        VirtualClock clock;
        VirtualDevice device(clock, c.calls, 0);
        const InProcessRun run = run_in_process(
            xvfb_->display(), cwd, {"--keys", keys, "--trace", (cwd / "trace.txt").string()}, clock, device);
        ASSERT_EQ(run.code, 0);
        ASSERT_EQ(device.opened, 1);
        const auto window = show_levels(file_text(cwd / "trace.txt"));
        ASSERT_GT(window.size(), 300u);
        const double w = level_change_share(window);
        // Each note's flash comes with the frame shown as its sound is heard: the frame the
        // headless run raises it on, or the next.
        const std::set<int> window_rises = rises(window);
        std::string late;
        for (const int f : rises(headless))
            if (window_rises.count(f) == 0 && window_rises.count(f + 1) == 0) late += " " + std::to_string(f);
        EXPECT_EQ(late, "") << "headless frames whose rise of the flash the window shows late or not at all";
        EXPECT_GT(w, 0.9 * h) << "the flash changes on " << 100 * w << " % of frames in the window, " << 100 * h
                              << " % headless";
    }
    fs::remove_all(dir);
}

// Keys pressed on the window at set times of the virtual clock, counted from its start.
class KeyPresses final : public VirtualClock::Events {
public:
    KeyPresses(VirtualClock& clock, std::vector<std::pair<std::int64_t, SDL_Scancode>> presses)
        : presses_(std::move(presses)), origin_(clock.time()) {
        clock.add(*this);
    }
    std::optional<std::int64_t> due() override {
        if (next_ == presses_.size()) return std::nullopt;
        return origin_ + presses_[next_].first;
    }
    void run() override {
        for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
            SDL_Event e{};
            e.type = type;
            e.key.type = type;
            e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.scancode = presses_[next_].second;
            e.key.keysym.sym = SDL_GetKeyFromScancode(presses_[next_].second);
            if (SDL_PushEvent(&e) != 1) ++lost;
        }
        ++next_;
    }
    int lost = 0;  // presses the window's event queue did not take

private:
    std::vector<std::pair<std::int64_t, SDL_Scancode>> presses_;
    std::int64_t origin_;
    std::size_t next_ = 0;
};

// M silences what the device plays and brings it back; the player goes on meanwhile, so the
// music comes back where it would have been, and --wav keeps what the player made. The
// silence lasts as long as the sound was off, within a buffer of the device and a frame.
TEST_F(WindowHost, MuteSilencesTheDeviceOnly) {
    const fs::path cwd = temp_dir("mute");
    VirtualClock clock;
    VirtualDevice device(clock, 1, 0);
    constexpr std::int64_t off_ns = 3'000'000'000, on_ns = 4'500'000'000;  // in the show
    KeyPresses keys(clock, {{off_ns, SDL_SCANCODE_M}, {on_ns, SDL_SCANCODE_M}});
    const InProcessRun run = run_in_process(
        xvfb_->display(), cwd, {"--keys", "y y 3 2 1 @600 esc", "--wav", (cwd / "made.wav").string()}, clock, device);
    ASSERT_EQ(run.code, 0);
    ASSERT_EQ(keys.lost, 0);
    const std::string made = file_text(cwd / "made.wav");
    ASSERT_GT(made.size(), 44u);
    const std::string music = made.substr(44);
    const std::vector<std::uint8_t>& played = device.played;
    ASSERT_EQ(played.size(), music.size()) << "the device played more or less than the player made";
    std::size_t first = std::string::npos, last = 0, differ = 0, silent = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        if (played[i] == static_cast<unsigned char>(music[i])) continue;
        ++differ;
        silent += played[i] == 0x80 ? 1u : 0u;
        first = std::min(first, i);
        last = i;
    }
    ASSERT_GT(differ, 0u) << "M did not silence the sound";
    EXPECT_EQ(silent, differ) << "the device played something else than the music or silence";
    const double muted_s = static_cast<double>(last + 1 - first) / 4004;
    const double off_s = static_cast<double>(on_ns - off_ns) / 1e9;
    const double buffer_s = 64.0 / 4004, frame_s = static_cast<double>(host::retrace_tick_ns(1)) / 1e9;
    EXPECT_NEAR(muted_s, off_s, buffer_s + frame_s) << "the sound was off for " << off_s << " s";
    EXPECT_LT(last + 4004, played.size()) << "the sound did not come back";
    fs::remove_all(cwd);
}

}  // namespace
