// SPDX-License-Identifier: GPL-2.0-or-later
// The window host. Each retrace the emulated screen is taken into the window's picture (a
// texture the graphics card scales, or the window's surface scaled here), the 70.086 Hz
// clock (or the display's vsync) decides when it is shown, and the window's events are
// read: keys go to the emulated keyboard, closing the window and SIGINT / SIGTERM end the
// dialogue at once and act as Esc in the show. The player's "timer interrupt" runs in the
// audio device's callback; without a device it runs in lockstep with the retraces, silent.
#include "host/window/sdl_host.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/capture/png_writer.h"
#include "host/capture/wav_writer.h"
#include "host/errors.h"
#include "host/platform/platform.h"
#include "host/signals.h"
#include "host/window/pacing.h"
#include "host/window/screenshot.h"
#include "host/window/sdl_keymap.h"
#include "host/window/window_host.h"
#include "machine/pc.h"
#include "sound/player.h"

namespace host {

// --- SDL itself ---------------------------------------------------------------------------

SdlVideo::SdlVideo() {
    // The program's own main() started it, not SDL's (main.cpp).
    SDL_SetMainReady();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Unless the user names a driver, only a real display will do (on Linux: Wayland or X11
    // where their display is named, else the console; on Windows SDL's own). SDL would
    // otherwise fall back to an invisible offscreen "display" and the program would wait for
    // keys nobody can type.
    const bool chosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
    if (!chosen)
        if (const std::string drivers = platform::video_drivers(); !drivers.empty())
            SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    std::string why;
    const std::string missing = platform::missing_display();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        why = chosen || missing.empty() ? SDL_GetError() : missing;
    } else if (const char* driver = SDL_GetCurrentVideoDriver();
               !chosen && driver != nullptr &&
               (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        why = "no X11 or Wayland display is set";
    }
    if (!why.empty()) {
        SDL_Quit();
        throw HostError("no display for the window (" + why + "); use --headless to run without one");
    }
}

SdlVideo::~SdlVideo() { SDL_Quit(); }

// --- The host -----------------------------------------------------------------------------

namespace {

// Should a library end the process behind the host's back (Xlib exits when the connection to
// the X server breaks), the sound still stops first and the temporary file still goes.
SdlHost* host_at_exit = nullptr;

extern "C" void host_exit_handler() {
    if (host_at_exit != nullptr) host_at_exit->exit_now();
}

}  // namespace

SdlHost::SdlHost(const Options& options, KeyScript script, PaceClock& clock, AudioOutput& sound)
    : options_(options), clock_(clock), sound_(sound), pacer_(clock_), keyboard_(std::move(script)), sinks_(options) {
    // The spin before each tick is short only if a sleep ends close to its deadline.
    platform::fine_timers();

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

void SdlHost::retrace() {
    ++frame_;
    keyboard_.on_retrace();
    poll_player();
    const bool changed = presenter_->update(frame_);
    sinks_.on_retrace(frame_);
    if (display_pace_) present_on_vsync();
    else present_exact(changed);
    publish_heard();
    pump_events();
    if (const int sig = pending_signal.exchange(0); sig != 0) request_end(128 + sig);
    if (paused_) stay_paused();
    update_pointer();
    // A window manager frames the window only once it has been shown, and on a busy machine
    // that may be well after the first retraces: it is fitted again once its frame is known.
    if (!fitted_framed_) fit_framed();
    if (frame_ == 10) report_fit();
}

// The retrace does not return while paused: the intro, its clock and the player stand still
// (the device is paused, so nothing more is rendered) and go on exactly where they were.
void SdlHost::stay_paused() {
    if (audio_ != 0) sound_.pause(audio_, true);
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
        sound_.pause(audio_, false);
    }
    pacer_.restart();  // the next retrace is one tick from now, not all the ticks missed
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
    if (!down) machine::key_release(mapped->scan);
    else if (mapped->modifier) machine::keyboard_send(mapped->scan);
    else machine::key_press(mapped->scan, mapped->character);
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
    if (saved.path && saved.note.empty()) std::fprintf(stderr, "starwriter: saved %s\n", saved.path->c_str());
    else if (saved.path) std::fprintf(stderr, "starwriter: saved %s (%s)\n", saved.path->c_str(), saved.note.c_str());
    else std::fprintf(stderr, "starwriter: screenshot not saved: %s\n", saved.note.c_str());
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

int run_window(const Options& options, KeyScript script) {
    SignalHandlers signals;
    SteadyClock clock;
    SdlAudio sound;
    SdlHost host(options, std::move(script), clock, sound);
    try {
        const int code = run_intro_on(host);
        // A scripted run ends with the intro, so that scripts and tests never wait.
        return options.keys ? code : host.hold_end_screen(code);
    } catch (const EndNow& end) {
        return end.code;
    }
}

}  // namespace host
