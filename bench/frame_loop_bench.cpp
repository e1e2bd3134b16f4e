// What one frame of the show costs, piece by piece and whole, on a bare emulated PC (no
// host behind the retrace, so nothing but the intro's own work is measured).
#include <benchmark/benchmark.h>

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

}  // namespace
