// SPDX-License-Identifier: GPL-2.0-or-later
// What the module player's "timer interrupt" costs: one second of audio at 20 kHz from a
// busy four-channel module (a new note on every channel every row), rendered in the chunk
// sizes the hosts use (one retrace's worth headless, an audio callback's in the window).
// The time of one iteration is what a second of music costs: 10 ms would be 1% of a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_double.h"
#include "sound/player.h"

namespace {

// A 31-instrument "M.K." module: four instruments of 1000-byte looped samples, one pattern
// whose every row starts a note on every channel, some with a set-volume.
std::vector<std::uint8_t> busy_module() {
    constexpr std::size_t instruments = 4;
    constexpr std::size_t sample_bytes = 1000;
    constexpr std::array<std::uint16_t, 8> periods{428, 381, 339, 320, 285, 254, 226, 214};
    std::vector<std::uint8_t> m(1084, 0);
    for (std::size_t i = 0; i < 31; ++i) {
        std::uint8_t* rec = &m[20 + 30 * i];
        if (i < instruments) {
            rec[22] = static_cast<std::uint8_t>((sample_bytes / 2) >> 8);
            rec[23] = static_cast<std::uint8_t>((sample_bytes / 2) & 0xFF);
            rec[25] = 64;
            rec[28] = rec[22];
            rec[29] = rec[23];
        } else {
            rec[29] = 1;
        }
    }
    m[950] = 1;
    m[951] = 0x7F;
    std::memcpy(&m[1080], "M.K.", 4);
    for (std::size_t row = 0; row < 64; ++row) {
        for (std::size_t c = 0; c < 4; ++c) {
            const std::uint8_t instrument = static_cast<std::uint8_t>(1 + (row + c) % instruments);
            const std::uint16_t period = periods[(row * 3 + c * 5) % periods.size()];
            const bool set_volume = (row + c) % 3 == 0;
            m.push_back(static_cast<std::uint8_t>((instrument & 0xF0) | (period >> 8)));
            m.push_back(static_cast<std::uint8_t>(period & 0xFF));
            m.push_back(static_cast<std::uint8_t>(((instrument & 0x0F) << 4) | (set_volume ? 0xC : 0)));
            m.push_back(static_cast<std::uint8_t>(set_volume ? 32 + row % 32 : 0));
        }
    }
    for (std::size_t s = 0; s < instruments; ++s)
        for (std::size_t i = 0; i < sample_bytes; ++i) m.push_back(static_cast<std::uint8_t>((i * (s + 3) * 7) & 0xFF));
    return m;
}

void BM_player_render_one_second(benchmark::State& state) {
    testing_support::HostDouble host;
    testing_support::HostInstalled installed(host);
    host.add_file("bench.mod", busy_module());

    sound::player_reset();
    sound::rate_divisor = 60;  // 19,886 Hz
    sound::device_number = static_cast<std::uint16_t>(state.range(1));
    sound::player_setup_device();
    if (!sound::player_load_module("bench.mod")) {
        state.SkipWithError("cannot load the module");
        return;
    }
    sound::player_start();
    const std::size_t second = sound::player_rate_hz();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> out(chunk);

    for (auto _ : state) {
        for (std::size_t done = 0; done < second; done += chunk) {
            sound::player_render(out.data(), std::min(chunk, second - done));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetLabel("per second of audio; 10 ms = 1% of a core");
    sound::player_stop();
    sound::player_free_module();
}
// Chunk of 284 samples: one retrace headless; 1024: a window's audio callback. Device 1
// (DAC) and 4 (PC speaker, which quantises every sample).
BENCHMARK(BM_player_render_one_second)->Args({284, 1})->Args({1024, 1})->Args({1024, 4})->Unit(benchmark::kMillisecond);

}  // namespace
