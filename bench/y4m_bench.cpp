// SPDX-License-Identifier: GPL-2.0-or-later
// What a .y4m frame of the show costs to convert, at the recording sizes: the whole frame
// converted each time (as for the encoder's 4:2:0) beside the run converter, which keeps the
// rows that did not change in a ring of buffers as the .y4m writer uses it. The pictures are
// the show's own (stars, writer and scroller, one of the writer's colours changing every
// frame as in the music's flash), taken in advance so that only the conversion is timed. bench/capture_bench.sh has the
// whole-run figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "effects/scroller.h"
#include "effects/starfield.h"
#include "effects/text_writer.h"
#include "host/capture/video_frame.h"
#include "host/screen/picture.h"
#include "machine/pc.h"
#include "shell/intro.h"

namespace {

// 256 consecutive pictures of the show, from a second into it.
const std::vector<host::ScreenPicture>& show_pictures() {
    static const std::vector<host::ScreenPicture> pictures = [] {
        machine::pc = machine::Pc{};
        shell::reset_intro_state();
        shell::answers.fast_cpu = 1;
        machine::set_video_mode(machine::mode_13h);
        shell::set_start_palette();
        std::vector<host::ScreenPicture> out(256);
        for (std::uint32_t f = 0; f < 70 + out.size(); ++f) {
            effects::erase_stars();
            effects::step_text_writer();
            effects::move_and_draw_stars(effects::stars_go_behind_text());
            effects::advance_motion();
            effects::run_scroller();
            if (f < 70) continue;
            host::ScreenPicture& p = out[f - 70];
            host::capture_screen(f, p);
            const auto shade = static_cast<std::uint8_t>(f % 2 * 255);
            p.palette[51 + f % 5] = {shade, shade, shade};
        }
        return out;
    }();
    return pictures;
}

host::RecordSize size_of(const benchmark::State& state) {
    const auto w = static_cast<int>(state.range(0));
    return {w, w * 3 / 4};
}

// range(0): the width of the recording.
void BM_y4m_whole_frame(benchmark::State& state) {
    const auto& pictures = show_pictures();
    std::vector<std::size_t> column;
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    for (auto _ : state) {
        host::to_yuv_frame(pictures[i++ % pictures.size()], size_of(state), true, column, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_y4m_whole_frame)->Arg(320)->Arg(960)->Unit(benchmark::kMicrosecond);

// range(1): the buffers used in turn (1: each frame over the one before it).
void BM_y4m_changed_parts(benchmark::State& state) {
    const auto& pictures = show_pictures();
    host::Yuv444Converter converter(size_of(state), 6);
    std::vector<host::YuvBuffer> buffers(static_cast<std::size_t>(state.range(1)));
    std::vector<std::uint8_t> memory(buffers.size() * converter.frame_bytes());
    for (std::size_t k = 0; k < buffers.size(); ++k) buffers[k].bytes = memory.data() + k * converter.frame_bytes();
    std::size_t i = 0;
    for (auto _ : state) {
        host::YuvBuffer& b = buffers[i % buffers.size()];
        converter.convert(pictures[i++ % pictures.size()], b);
        benchmark::DoNotOptimize(b.bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(converter.frame_bytes()));
}
BENCHMARK(BM_y4m_changed_parts)->ArgsProduct({{320, 960}, {1, 2, 4, 8}})->Unit(benchmark::kMicrosecond);

}  // namespace
