// SPDX-License-Identifier: GPL-2.0-or-later
// What the window costs per retrace: taking the emulated screen through the palette into the
// window (the scaling into the window's surface, or the texture upload for a renderer) and
// handing it to the window system; and what it costs to open the window up to its first
// picture. SDL's dummy video driver by default (no window system: the host's own work only);
// run with DISPLAY and SDL_VIDEODRIVER=x11 for the real X11 path, e.g. under Xvfb, and with
// SDL_RENDER_DRIVER=opengl to measure the renderer path on a software OpenGL. With
// STARWRITER_BENCH_X_PID naming the X server's process, its CPU per frame is given too.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/window/presenter.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/music.h"

namespace {

struct Video {
    Video() {
        ::setenv("SDL_VIDEODRIVER", "dummy", 0);
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    ~Video() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
    bool ok = false;
};

// Video for the per-frame figures, once for the whole run: SDL's X11 driver does not always
// come up again right after it was shut down.
Video& video() {
    static Video v;
    return v;
}

struct Window {
    Window(int w, int h) : window(SDL_CreateWindow("window_bench", 0, 0, w, h, SDL_WINDOW_RESIZABLE)) {}
    ~Window() {
        presenter.reset();
        if (window != nullptr) SDL_DestroyWindow(window);
    }
    SDL_Window* window;
    std::optional<host::WindowPresenter> presenter;
};

// The CPU time the X server named by STARWRITER_BENCH_X_PID has used (all its threads), in
// ns; -1 without one.
std::int64_t x_server_ns() {
    const char* pid = std::getenv("STARWRITER_BENCH_X_PID");
    if (pid == nullptr) return -1;
    const std::string tasks = std::string("/proc/") + pid + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    std::int64_t total = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return total;
}

// Per-frame counters of what the window's surface sent and what the X server spent on it.
void sent_counters(benchmark::State& state, const host::WindowPresenter& presenter,
                   const host::WindowPresenter::Sent& before, std::int64_t x_before) {
    const host::WindowPresenter::Sent& now = presenter.sent();
    const double shows = static_cast<double>(now.shows - before.shows);
    if (shows <= 0) return;
    state.counters["requests"] = static_cast<double>(now.requests - before.requests) / shows;
    state.counters["pixels"] = static_cast<double>(now.pixels - before.pixels) / shows;
    state.counters["drawn"] = static_cast<double>(now.drawn - before.drawn) / shows;
    if (x_before >= 0) state.counters["x_server_us"] = static_cast<double>(x_server_ns() - x_before) / 1e3 / shows;
}

void fresh_show() {
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    shell::answers.fast_cpu = 1;
    machine::set_video_mode(machine::mode_13h);
    shell::set_start_palette();
}

// From nothing to the first question on screen: the video subsystem, the window, its
// presenter and the first text-mode picture shown. First of the figures, before the
// others bring the video subsystem up for good.
void BM_window_start(benchmark::State& state) {
    machine::pc = machine::Pc{};
    machine::set_video_mode(machine::mode_text);
    machine::print_text("Is your CPU at least a 20 MHz one? (y/n)$");
    for (auto _ : state) {
        Video video;
        Window win(960, 720);
        if (!video.ok || win.window == nullptr) {
            const std::string why = std::string(video.ok ? "no window: " : "no video: ") + SDL_GetError();
            state.SkipWithError(why.c_str());
            return;
        }
        win.presenter.emplace(win.window, false, host::Scaling::sharp);
        win.presenter->update(1);
        win.presenter->prepare();
        win.presenter->show();
    }
}
BENCHMARK(BM_window_start)->Unit(benchmark::kMillisecond)->Iterations(10);

// A retrace of the show presented in a window of range(0) x range(0) * 3 / 4. range(1): 0 the
// show alone; 1 with the music's flash (a glyph background colour changes every frame);
// 2 with the background colour changing every frame, so that every pixel is drawn again
// (the worst case). range(2): 0 sharp scaling, 1 nearest-neighbour.
void BM_present_show(benchmark::State& state) {
    const Video& video = ::video();
    const auto w = static_cast<int>(state.range(0));
    Window win(w, w * 3 / 4);
    if (!video.ok || win.window == nullptr) {
        const std::string why = std::string(video.ok ? "no window: " : "no video: ") + SDL_GetError();
        state.SkipWithError(why.c_str());
        return;
    }
    win.presenter.emplace(win.window, false, state.range(2) == 0 ? host::Scaling::sharp : host::Scaling::nearest);
    fresh_show();
    for (int i = 0; i < 200; ++i) shell::draw_frame();  // into the show: text, stars and scroller up
    std::uint32_t frame = 0;
    win.presenter->update(++frame);  // the first picture, drawn whole
    win.presenter->prepare();
    win.presenter->show();
    const host::WindowPresenter::Sent before = win.presenter->sent();
    const std::int64_t x_before = x_server_ns();
    for (auto _ : state) {
        state.PauseTiming();
        shell::draw_frame();
        if (state.range(1) != 0) {
            machine::dac_write_index(state.range(1) == 1 ? static_cast<std::uint8_t>(51 + frame % 5) : 0);
            for (int c = 0; c < 3; ++c) machine::dac_write_data(static_cast<std::uint8_t>(frame & 1));
        }
        state.ResumeTiming();
        win.presenter->update(++frame);
        win.presenter->prepare();
        win.presenter->show();
    }
    sent_counters(state, *win.presenter, before, x_before);
    state.SetLabel(win.presenter->backend_name());
}
BENCHMARK(BM_present_show)
    ->Args({960, 0, 0})
    ->Args({960, 1, 0})
    ->Args({960, 2, 0})
    ->Args({1920, 0, 0})
    ->Args({1920, 1, 0})
    ->Args({1920, 2, 0})
    ->Args({960, 1, 1})
    ->Args({960, 2, 1})
    ->Args({1920, 2, 1})
    ->Unit(benchmark::kMicrosecond);

// The palette lookup and the texture upload alone (the renderer path; with the surface path
// this is the palette lookup only).
void BM_update(benchmark::State& state) {
    const Video& video = ::video();
    Window win(960, 720);
    if (!video.ok || win.window == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    win.presenter.emplace(win.window, false, host::Scaling::sharp);
    fresh_show();
    std::uint32_t frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shell::draw_frame();
        state.ResumeTiming();
        win.presenter->update(++frame);
    }
    state.SetLabel(win.presenter->backend_name());
}
BENCHMARK(BM_update)->Unit(benchmark::kMicrosecond);

// The least a window updated at the retrace's 70.086 Hz costs through SDL's surface: one
// pixel changed and sent each frame, on the VGA's clock. What the process and its X server
// spend on that is the floor under the show's own figures (the process's CPU is the
// benchmark's CPU time; the X server's is x_server_us).
void BM_one_pixel_at_70_hz(benchmark::State& state) {
    const Video& video = ::video();
    Window win(960, 720);
    SDL_Surface* surface = win.window != nullptr ? SDL_GetWindowSurface(win.window) : nullptr;
    if (!video.ok || surface == nullptr || surface->format->BytesPerPixel != 4) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_UpdateWindowSurface(win.window);
    constexpr long tick_ns = 14'268'384;  // 1 / 70.086 Hz
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const std::int64_t x_before = x_server_ns();
    std::uint32_t frame = 0;
    for (auto _ : state) {
        next.tv_nsec += tick_ns;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        static_cast<std::uint32_t*>(surface->pixels)[0] = ++frame;
        const SDL_Rect r{0, 0, 1, 1};
        SDL_UpdateWindowSurfaceRects(win.window, &r, 1);
        SDL_Event e;
        while (SDL_PollEvent(&e) != 0) {
        }
    }
    if (x_before >= 0 && frame > 0)
        state.counters["x_server_us"] = static_cast<double>(x_server_ns() - x_before) / 1e3 / frame;
}
BENCHMARK(BM_one_pixel_at_70_hz)->Unit(benchmark::kMicrosecond)->Iterations(700);

}  // namespace
