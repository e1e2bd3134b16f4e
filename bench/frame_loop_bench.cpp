// SPDX-License-Identifier: GPL-2.0-or-later
// What one frame of the show costs, piece by piece and whole, on a bare emulated PC (no
// host behind the retrace, so nothing but the intro's own work is measured), and the frame
// pass beside the tight version of bench/frame_tight.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "frame_tight.h"

#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "machine/pc.h"
#include "shell/intro.h"

namespace {

void fresh_show() {
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    machine::set_video_mode(machine::mode_13h);
    shell::set_start_palette();
}

void BM_starfield(benchmark::State& state) {
    fresh_show();
    for (auto _ : state) {
        effects::erase_stars();
        effects::move_and_draw_stars(effects::stars_go_behind_text());
        effects::advance_motion();
    }
    benchmark::DoNotOptimize(machine::pc.vga.data());
}
BENCHMARK(BM_starfield);

void BM_text_writer(benchmark::State& state) {
    fresh_show();
    for (auto _ : state) effects::step_text_writer();
    benchmark::DoNotOptimize(machine::pc.vga.data());
}
BENCHMARK(BM_text_writer);

void BM_scroller(benchmark::State& state) {
    fresh_show();
    for (auto _ : state) effects::run_scroller();
    benchmark::DoNotOptimize(machine::pc.vga.data());
}
BENCHMARK(BM_scroller);

void BM_scroller_shift(benchmark::State& state) {
    fresh_show();
    for (auto _ : state) effects::shift_scroll_buffer();
    benchmark::DoNotOptimize(effects::scroller.buffer.data());
}
BENCHMARK(BM_scroller_shift);

// The frame loop's own pass with stars, writer and, with argument 1, the scroller (the
// retrace itself is free here, and the keyboard port never reads Esc).
void BM_frame_pass(benchmark::State& state) {
    fresh_show();
    shell::answers.fast_cpu = state.range(0) != 0 ? 1 : 0;
    for (auto _ : state) benchmark::DoNotOptimize(shell::frame_pass());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_frame_pass)->Arg(0)->Arg(1);

// Runs the real pass and the tight one side by side for 12,000 frames (longer than a page
// cycle of the writer and two cycles of the scroller text) and names the first frame whose
// 64 KiB segment differs, or returns an empty string.
std::string first_difference(bool scroller) {
    constexpr int frames = 12000;
    fresh_show();
    shell::answers.fast_cpu = scroller ? 1 : 0;
    tight::reset();
    for (int f = 0; f < frames; ++f) {
        shell::frame_pass();
        tight::frame_pass(scroller);
        const auto& real = machine::pc.vga;
        const auto& fast = tight::frame().screen;
        if (!std::equal(real.begin(), real.end(), fast.begin())) {
            const auto at = std::mismatch(real.begin(), real.end(), fast.begin()).first - real.begin();
            return "frame " + std::to_string(f) + " differs at offset " + std::to_string(at);
        }
    }
    return {};
}

// The tight version of the same pass; it is timed only once it has matched the real one.
void BM_tight_pass(benchmark::State& state) {
    const bool scroller = state.range(0) != 0;
    static std::string diff[2];  // checked once for each argument, not on every repetition
    static bool checked[2] = {false, false};
    if (!checked[scroller]) {
        diff[scroller] = first_difference(scroller);
        checked[scroller] = true;
    }
    if (!diff[scroller].empty()) {
        state.SkipWithError(("the tight pass is not the real one: " + diff[scroller]).c_str());
        return;
    }
    tight::reset();
    for (auto _ : state) {
        tight::frame_pass(scroller);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tight_pass)->Arg(0)->Arg(1);

}  // namespace
