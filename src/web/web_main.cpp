// SPDX-License-Identifier: GPL-2.0-or-later
// The browser's machine: the intro on the emulated PC, compiled to WebAssembly, behind a
// Host whose retrace hands control back to the page (through Asyncify) until the page's
// 70.086 Hz clock reaches that retrace. The page (page.js) owns the canvas, the keyboard,
// the clock and the audio output; this side owns the machine, the key script and the
// module player, and paints each retrace's screen into an RGBA buffer the page shows.
#include <emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/capture/frame_sinks.h"
#include "host/capture/png_writer.h"
#include "host/errors.h"
#include "host/key_script.h"
#include "host/keys.h"
#include "host/screen/text_render.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/player.h"

extern "C" {
// page.js: retrace `frame` has begun and its picture is in the screen buffer. The program
// sleeps here (the call unwinds to the event loop) until the page's clock lets it go on.
void web_retrace(std::uint32_t frame);
}

namespace {

// The VGA's refresh: 25.175 MHz dot clock / (800 x 449) = 70.086 Hz.
// (The same rule as the headless host's samples_after.)
constexpr std::uint64_t dot_clock_hz = 25175000;
constexpr std::uint64_t dots_per_frame = 800 * 449;
constexpr std::uint64_t samples_after(std::uint64_t retraces, std::uint64_t rate_hz) {
    return retraces * rate_hz * dots_per_frame / dot_clock_hz;
}

constexpr int max_width = host::text_image_w;
constexpr int max_height = host::text_image_h;

std::array<std::uint8_t, max_width * max_height * 4> screen_rgba{};
std::array<std::uint8_t, max_width * max_height> text_pixels{};
int screen_w = machine::screen_width;
int screen_h = machine::screen_height;

// Samples the player made for the latest retrace in lockstep with the clock (when the page
// plays no audio itself), and the page's own pulls when it does.
std::array<std::uint8_t, 8192> retrace_audio{};
std::size_t retrace_audio_count = 0;
std::array<std::uint8_t, 16384> pull_audio{};

std::string error_text;

// The screen as the VGA sends it to the monitor: mode 13h through the DAC, text mode
// through the character generator and the 16 text colours, blinking on the frame count.
void capture_screen(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    std::uint8_t* out = screen_rgba.data();
    if (pc.video_mode == machine::mode_13h) {
        screen_w = machine::screen_width;
        screen_h = machine::screen_height;
        std::array<std::uint32_t, 256> rgba{};
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t r = host::widen_dac(pc.dac.rgb[3 * i]);
            const std::uint32_t g = host::widen_dac(pc.dac.rgb[3 * i + 1]);
            const std::uint32_t b = host::widen_dac(pc.dac.rgb[3 * i + 2]);
            rgba[i] = r | g << 8 | b << 16 | 0xFF000000u;  // bytes R, G, B, A in memory
        }
        for (std::size_t i = 0; i < 64000; ++i) {
            const std::uint32_t c = rgba[pc.vga[i]];
            std::memcpy(out + i * 4, &c, 4);
        }
        return;
    }
    const host::TextCursor cursor{pc.text.cursor_row, pc.text.cursor_col, host::cursor_phase_on(frame)};
    const bool blink_on = host::blink_phase_on(frame);
    // The text screen mostly stands still: it is drawn again only when a cell, the cursor
    // or a blink phase has changed.
    static machine::TextCells drawn_cells{};
    static host::TextCursor drawn_cursor{-1, -1, false};
    static bool drawn_blink = false;
    if (screen_w == host::text_image_w && drawn_cells == pc.text.cells && drawn_cursor.row == cursor.row &&
        drawn_cursor.col == cursor.col && drawn_cursor.visible == cursor.visible && drawn_blink == blink_on)
        return;
    drawn_cells = pc.text.cells;
    drawn_cursor = cursor;
    drawn_blink = blink_on;
    screen_w = host::text_image_w;
    screen_h = host::text_image_h;
    host::render_text_screen(pc.text.cells.data(), cursor, blink_on, text_pixels.data());
    for (std::size_t i = 0; i < text_pixels.size(); ++i) {
        const auto& c = host::text_palette_rgb[text_pixels[i]];
        out[i * 4] = c[0];
        out[i * 4 + 1] = c[1];
        out[i * 4 + 2] = c[2];
        out[i * 4 + 3] = 0xFF;
    }
}

class WebHost final : public machine::Host {
public:
    void set_script(host::KeyScript script) {
        script_ = std::move(script);
        next_dialogue_ = next_port_ = 0;
        pass_ = frame_ = rate_hz_ = 0;
    }
    void set_live_audio(bool on) { live_audio_ = on; }
    std::uint32_t frame() const { return frame_; }

    void retrace() override {
        ++frame_;
        feed_script_port();
        render_lockstep_audio();
        capture_screen(frame_);
        web_retrace(frame_);
    }

    // One retrace passes while the program waits. A scripted key arrives with it; past the
    // script the page's own key events reach the BIOS queue while the program sleeps.
    void wait_for_key() override {
        machine::wait_retrace_start();
        if (next_dialogue_ < script_.dialogue.size()) {
            const host::KeyCode key = script_.dialogue[next_dialogue_++];
            machine::key_press(key.scan, key.character);
            machine::key_release(key.scan);
        }
    }

    // DOS files live in the page's in-memory file system; the intro's only file is the
    // module it hands to the player.
    int file_create(const char* name) override { return ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644); }
    std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) override {
        const auto n = ::write(handle, data, count);
        return n > 0 ? static_cast<std::uint16_t>(n) : 0;
    }
    // Reading back what the intro wrote; failures are DOS's codes, negated.
    int file_open(const char* name) override {
        const int fd = ::open(name, O_RDONLY);
        return fd >= 0 ? fd : -(errno == ENOENT ? 2 : 5);  // file not found, access denied
    }
    int file_read(int handle, std::uint8_t* data, std::uint16_t count) override {
        const auto n = ::read(handle, data, count);
        return n >= 0 ? static_cast<int>(n) : -5;
    }
    void file_close(int handle) override { ::close(handle); }
    void file_delete(const char* name) override { ::unlink(name); }

private:
    // Port bytes of the script, at their frame-loop pass (a retrace with the keyboard
    // masked), as the headless host delivers them.
    void feed_script_port() {
        if (!machine::keyboard_irq_masked()) return;
        ++pass_;
        while (next_port_ < script_.port.size() && script_.port[next_port_].pass <= pass_)
            machine::keyboard_send(script_.port[next_port_++].byte);
    }

    // Without audio output of the page's own, the player still plays the song in step with
    // the clock, so the flash keeps time; the samples are counted from program start at the
    // mixing rate, fixed once the menus are done.
    void render_lockstep_audio() {
        retrace_audio_count = 0;
        if (rate_hz_ == 0 && (machine::pc.video_mode == machine::mode_13h || sound::player_playing()))
            rate_hz_ = sound::player_rate_hz();
        if (rate_hz_ == 0 || live_audio_) return;
        const auto count =
            static_cast<std::size_t>(samples_after(frame_, rate_hz_) - samples_after(frame_ - 1, rate_hz_));
        retrace_audio_count = count < retrace_audio.size() ? count : retrace_audio.size();
        sound::player_render(retrace_audio.data(), retrace_audio_count);
    }

    host::KeyScript script_;
    std::size_t next_dialogue_ = 0;
    std::size_t next_port_ = 0;
    std::uint32_t pass_ = 0;
    std::uint32_t frame_ = 0;
    std::uint32_t rate_hz_ = 0;
    bool live_audio_ = false;
};

WebHost web_host;

}  // namespace

extern "C" {

// Takes the key script (the `--keys` grammar); returns an empty string or the error.
EMSCRIPTEN_KEEPALIVE const char* sw_set_script(const char* text) {
    try {
        web_host.set_script(host::parse_key_script(text));
        error_text.clear();
    } catch (const host::HostError& e) {
        error_text = e.what();
    }
    return error_text.c_str();
}

// The whole program, from the first question to the exit call. Sleeps at every retrace.
EMSCRIPTEN_KEEPALIVE int sw_run() {
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    machine::pc.host = &web_host;
    capture_screen(0);
    shell::intro_main();
    sound::player_stop();
    return machine::pc.exit_code;
}

EMSCRIPTEN_KEEPALIVE void sw_key(int scan, int character, int down) {
    if (down != 0) machine::key_press(static_cast<std::uint8_t>(scan), static_cast<std::uint8_t>(character));
    else machine::key_release(static_cast<std::uint8_t>(scan));
}

// The key on a US keyboard that types `character`, as scan << 8 | character; 0 for none.
EMSCRIPTEN_KEEPALIVE int sw_key_for_character(int character) {
    const auto key = host::key_for_character(static_cast<char>(character));
    return key ? key->scan << 8 | key->character : 0;
}

// A named key of the script grammar ("esc", "enter", "f1"...), as scan << 8 | character.
EMSCRIPTEN_KEEPALIVE int sw_key_by_name(const char* name) {
    const auto key = host::key_by_name(name);
    return key ? key->scan << 8 | key->character : 0;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* sw_screen() { return screen_rgba.data(); }
EMSCRIPTEN_KEEPALIVE int sw_screen_width() { return screen_w; }
EMSCRIPTEN_KEEPALIVE int sw_screen_height() { return screen_h; }
EMSCRIPTEN_KEEPALIVE int sw_text_mode() { return machine::pc.video_mode == machine::mode_13h ? 0 : 1; }

EMSCRIPTEN_KEEPALIVE const std::uint8_t* sw_retrace_audio() { return retrace_audio.data(); }
EMSCRIPTEN_KEEPALIVE int sw_retrace_audio_count() { return static_cast<int>(retrace_audio_count); }

EMSCRIPTEN_KEEPALIVE int sw_playing() { return sound::player_playing() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int sw_rate_hz() { return static_cast<int>(sound::player_rate_hz()); }

// The page plays the audio itself from now on: it pulls samples with sw_pull_audio and
// says how many are still to be heard, so that the flash lights when a tick is heard.
EMSCRIPTEN_KEEPALIVE void sw_set_live_audio(int on) { web_host.set_live_audio(on != 0); }
EMSCRIPTEN_KEEPALIVE void sw_set_output_delay(int samples) {
    sound::player_set_output_delay(samples > 0 ? static_cast<std::uint32_t>(samples) : 0);
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* sw_pull_audio(int count) {
    const std::size_t n = count < 0                                             ? 0
                          : static_cast<std::size_t>(count) < pull_audio.size() ? static_cast<std::size_t>(count)
                                                                                : pull_audio.size();
    sound::player_render(pull_audio.data(), n);
    return pull_audio.data();
}

}  // extern "C"
