// SPDX-License-Identifier: GPL-2.0-or-later
// Small ProTracker modules built in a test: the 1084-byte header of a 31-instrument "M.K."
// module, the patterns from the rows a test lists, and each instrument's sample as the test
// gives it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace fixture {

struct Cell {
    std::uint8_t instrument = 0;
    std::uint16_t period = 0;
    std::uint8_t effect = 0;
    std::uint8_t param = 0;
};
using Row = std::array<Cell, 4>;
using Pattern = std::vector<std::pair<int, Row>>;  // rows not listed are empty

struct Instrument {
    std::uint8_t volume = 64;          // header volume, 0..64
    std::vector<std::uint8_t> sample;  // an even number of bytes
    bool loop = true;                  // the whole sample loops; else it plays once
};

struct Module {
    const char* title = "test";
    std::vector<Instrument> instruments;
    std::vector<Pattern> patterns;
    std::vector<std::uint8_t> order{0};
    std::uint8_t restart = 0x7F;  // header byte 951; 0x7F is what ProTracker writes
};

inline std::vector<std::uint8_t> build(const Module& module) {
    std::vector<std::uint8_t> m(1084, 0);
    std::memcpy(m.data(), module.title, std::min<std::size_t>(std::strlen(module.title), 20));
    for (std::size_t i = 0; i < 31; ++i) {
        std::uint8_t* rec = &m[20 + 30 * i];
        rec[29] = 1;  // a loop of one word: none
        if (i >= module.instruments.size()) continue;
        const Instrument& ins = module.instruments[i];
        const std::size_t words = ins.sample.size() / 2;
        rec[22] = static_cast<std::uint8_t>(words >> 8);
        rec[23] = static_cast<std::uint8_t>(words & 0xFF);
        rec[25] = ins.volume;
        if (ins.loop) {
            rec[28] = static_cast<std::uint8_t>(words >> 8);
            rec[29] = static_cast<std::uint8_t>(words & 0xFF);
        }
    }
    m[950] = static_cast<std::uint8_t>(module.order.size());
    m[951] = module.restart;
    std::copy(module.order.begin(), module.order.end(), m.begin() + 952);
    std::memcpy(&m[1080], "M.K.", 4);
    for (const Pattern& pattern : module.patterns) {
        std::vector<std::uint8_t> p(1024, 0);
        for (const auto& [row, cells] : pattern) {
            for (std::size_t c = 0; c < 4; ++c) {
                const Cell& x = cells[c];
                std::uint8_t* b = &p[static_cast<std::size_t>(row) * 16 + c * 4];
                b[0] = static_cast<std::uint8_t>((x.instrument & 0xF0) | (x.period >> 8));
                b[1] = static_cast<std::uint8_t>(x.period & 0xFF);
                b[2] = static_cast<std::uint8_t>(((x.instrument & 0x0F) << 4) | x.effect);
                b[3] = x.param;
            }
        }
        m.insert(m.end(), p.begin(), p.end());
    }
    for (const Instrument& ins : module.instruments) m.insert(m.end(), ins.sample.begin(), ins.sample.end());
    return m;
}

}  // namespace fixture
