// SPDX-License-Identifier: GPL-2.0-or-later
// The window host's parts: SDL itself, and the host, whose work is spread over the window's
// files (the host, the audio device, the end screen, the window on the desktop).
#pragma once

#include <SDL.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/capture/frame_sinks.h"
#include "host/capture/wav_writer.h"
#include "host/intro_host.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/scripted_keyboard.h"
#include "host/window/audio_output.h"
#include "host/window/pacing.h"
#include "host/window/presenter.h"

namespace host {

// SDL and its video, from before the window opens until after it has closed.
class SdlVideo {
public:
    // Throws HostError when there is no display to open a window on.
    SdlVideo();
    ~SdlVideo();
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

struct WindowDeleter {  // for the window in a unique_ptr
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};

// The intro's host in the window: its retraces paced and shown, the window's keys, the sound.
class SdlHost final : public FileHost {
public:
    // Time passes on `clock` and the sound goes to `sound`; both outlive the host.
    SdlHost(const Options& options, KeyScript script, PaceClock& clock, AudioOutput& sound);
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
    // What --stats prints at exit.
    const PaceStats& pace_stats() const { return pacer_.stats(); }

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
    void fit_framed();
    void report_fit();  // what fit_to_desktop did to a window that did not fit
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
    PaceClock& clock_;
    AudioOutput& sound_;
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
    std::uint32_t pointer_moved_ms_ = 0;  // SDL ticks of the last mouse movement
    bool fitted_framed_ = false;          // the window was fitted again once framed
    int asked_w_ = 0, asked_h_ = 0;       // the size asked for, when it did not fit
    int room_w_ = 0, room_h_ = 0;         // the usable desktop, less the window's frame

    FrameSinks sinks_;
    std::uint32_t frame_ = 0;

    // Sound: the device while the player plays, or the lockstep rendering without one.
    bool audio_tried_ = false;  // the audio subsystem was started (or failed to)
    bool audio_ok_ = false;
    std::uint32_t audio_ = 0;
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

}  // namespace host
