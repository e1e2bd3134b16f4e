// SPDX-License-Identifier: GPL-2.0-or-later
// What our module player core costs: the show's tune rendered one sample per call, as the
// timer interrupt renders it, and in blocks of a retrace's worth. One iteration is one second
// of music at the rate given. Under callgrind (see bench/CMakeLists.txt) the instructions per
// sample tell what share of a 386 the timer interrupt would take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "data/module.h"
#include "sound/modplayer/modplayer.h"

namespace {

namespace mp = sound::modplayer;

mp::Player player;

void render_one_second(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto chunk = static_cast<std::uint32_t>(state.range(1));
    mp::load(player, data::module_data, data::module_data_size);
    mp::start(player, rate);
    std::vector<std::uint8_t> out(chunk);
    for (auto _ : state) {
        for (std::uint32_t done = 0; done < rate; done += chunk) mp::render(player, out.data(), chunk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rate);
}

}  // namespace

// rate, samples per render call (1: the timer interrupt's; 114 and 284: a retrace's worth)
BENCHMARK(render_one_second)->Args({8008, 1})->Args({8008, 114})->Args({19886, 1})->Args({19886, 284});
