// SPDX-License-Identifier: GPL-2.0-or-later
// The module's samples, synthesised from the recipes in assets/song.txt: no sample file
// comes from anywhere. Two families:
//   - tones (saw, pulse, triangle, sine): whole cycles of a wave, with a pluck made of a
//     brightness and level sweep over the first cycles and a seamless loop over the last;
//   - drums (kick, snare, hihat): one-shot hits built at the rate of the note they are
//     meant to be played on, from a falling sine and a fixed 16-bit LFSR noise, so every
//     build makes the same bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "song.h"

namespace song {
namespace {

// Reads an instrument's parameters, marking each one it reads; whatever is left unread at
// the end was misspelt or belongs to another synth.
class Recipe {
public:
    explicit Recipe(Instrument& in) : in_(in) {}

    bool has(const std::string& key) const { return in_.parameters.count(key) != 0; }

    double number(const std::string& key, double low, double high, std::optional<double> fallback) {
        auto [a, b] = range(key, low, high, fallback);
        if (a != b) fault(key + " takes one value, not a range");
        return a;
    }

    int integer(const std::string& key, int low, int high, std::optional<int> fallback) {
        std::optional<double> f;
        if (fallback) f = *fallback;
        double v = number(key, low, high, f);
        if (v != std::floor(v)) fault(key + " must be a whole number");
        return static_cast<int>(v);
    }

    // "a" or "a..b": a value that moves from a to b.
    std::pair<double, double> range(const std::string& key, double low, double high, std::optional<double> fallback) {
        Parameter* p = find(key);
        if (!p) {
            if (!fallback) fault("needs " + key + "=");
            return {*fallback, *fallback};
        }
        const std::string& t = p->text;
        std::size_t dots = t.find("..");
        double a = value(key, t.substr(0, dots));
        double b = dots == std::string::npos ? a : value(key, t.substr(dots + 2));
        for (double v : {a, b})
            if (v < low || v > high) fault(key + "=" + t + " is outside " + trim(low) + " to " + trim(high));
        return {a, b};
    }

    int note(const std::string& key) {
        Parameter* p = find(key);
        if (!p) fault("needs " + key + "= (the note it is played on, such as C-2)");
        auto n = protracker::note_index(p->text);
        if (!n) fault(key + "=" + p->text + " is not a note from C-1 to B-3");
        return *n;
    }

    // A non-zero 16-bit value written in hex, such as ACE1.
    unsigned hex_word(const std::string& key, unsigned fallback) {
        Parameter* p = find(key);
        if (!p) return fallback;
        unsigned v = 0;
        const std::string& t = p->text;
        auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
        if (error != std::errc() || end != t.data() + t.size() || v == 0 || v > 0xFFFF)
            fault(key + "=" + t + " is not a hex value from 1 to FFFF");
        return v;
    }

    void finish() const {
        for (const auto& [key, p] : in_.parameters)
            if (!p.used) fault("unknown parameter '" + key + "' for " + in_.synth);
    }

    [[noreturn]] void fault(const std::string& message) const {
        throw Fault(in_.line, "instrument " + std::string(in_.number < 10 ? "0" : "") + std::to_string(in_.number) +
                                  " (" + in_.synth + "): " + message);
    }

private:
    Parameter* find(const std::string& key) {
        auto it = in_.parameters.find(key);
        if (it == in_.parameters.end()) return nullptr;
        it->second.used = true;
        return &it->second;
    }

    double value(const std::string& key, const std::string& s) const {
        try {
            std::size_t used = 0;
            double v = std::stod(s, &used);
            if (used == s.size() && std::isfinite(v)) return v;
        } catch (const std::exception&) {
        }
        fault(key + " needs a number, not '" + s + "'");
    }

    static std::string trim(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
        return s;
    }

    Instrument& in_;
};

constexpr double two_pi = 2.0 * std::numbers::pi;

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Scales to a peak of amp x 127 and rounds to 8-bit signed.
std::vector<std::int8_t> quantise(const std::vector<double>& wave, double amp) {
    double peak = 0;
    for (double v : wave) peak = std::max(peak, std::abs(v));
    const double scale = peak > 0 ? amp * 127.0 / peak : 0;
    std::vector<std::int8_t> out(wave.size());
    for (std::size_t i = 0; i < wave.size(); ++i)
        out[i] = static_cast<std::int8_t>(std::clamp(std::lround(wave[i] * scale), -127L, 127L));
    return out;
}

// The wave over one sample, [phase, phase + step) of a cycle. A pulse is averaged over the
// sample, so that its edge can fall between two samples: the width then sweeps smoothly
// even in a short cycle, instead of stepping a whole sample at a time.
double wave_at(const std::string& kind, double phase, double step, double width) {
    if (kind == "saw") return 1.0 - 2.0 * phase;
    if (kind == "pulse") {
        const double high = std::clamp(width - phase, 0.0, step) / step;
        return 2.0 * high - 1.0;
    }
    if (kind == "triangle") return phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    return std::sin(two_pi * phase);
}

// Whole cycles of a wave. The cycles before the loop sweep brightness (a one-pole low-pass)
// and level from their first values to their last; the loop keeps the last values and is
// filtered to its steady state, so that its end runs into its start without a click.
Sample tone(Recipe& r, const std::string& kind) {
    const int cycle = r.integer("cycle", 2, 1024, std::nullopt);
    if (cycle % 2) r.fault("cycle must be even (ProTracker counts loops in words)");
    const int cycles = r.integer("cycles", 1, 256, 1);
    const int loop = r.integer("loop", 1, cycles, 1);
    const auto [bright0, bright1] = r.range("cutoff", 0.01, 1.0, 1.0);
    const auto [level0, level1] = r.range("level", 0.0, 1.0, 1.0);
    const double amp = r.number("amp", 0.05, 1.0, 1.0);
    double width0 = 0.5, width1 = 0.5;  // pulse width at the loop's start and half-way
    if (kind == "pulse") {
        if (r.has("width") && r.has("pwm")) r.fault("give width= or pwm=, not both");
        if (r.has("pwm")) {
            std::tie(width0, width1) = r.range("pwm", 0.02, 0.98, std::nullopt);
        } else {
            width0 = width1 = r.number("width", 0.02, 0.98, 0.5);
        }
    }
    r.finish();

    const int attack = cycles - loop;
    const auto n = static_cast<std::size_t>(cycle);
    // One cycle of the wave at a pulse width, without its DC offset (a narrow pulse sits
    // off centre, which would waste headroom and click at every note start).
    auto raw_cycle = [&](double width) {
        std::vector<double> c(n);
        double mean = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c[i] = wave_at(kind, static_cast<double>(i) / static_cast<double>(n), 1.0 / static_cast<double>(n), width);
            mean += c[i];
        }
        for (double& v : c) v -= mean / static_cast<double>(n);
        return c;
    };
    // Pulse-width modulation goes there and back once over the loop, so the loop is seamless.
    auto width_of_loop_cycle = [&](int k) {
        const double t = loop > 1 ? static_cast<double>(k) / loop : 0.0;
        return lerp(width0, width1, 1.0 - std::abs(1.0 - 2.0 * t));
    };

    std::vector<double> out;
    out.reserve(n * static_cast<std::size_t>(cycles));
    double y = 0;  // filter state
    for (int c = 0; c < attack; ++c) {
        const double t = static_cast<double>(c) / attack;
        const double k = lerp(bright0, bright1, t);
        const double level = lerp(level0, level1, t);
        for (double x : raw_cycle(width0)) {
            y += k * (x - y);
            out.push_back(y * level);
        }
    }
    std::vector<double> block;
    for (int c = 0; c < loop; ++c)
        for (double x : raw_cycle(width_of_loop_cycle(c))) block.push_back(x);
    std::vector<double> steady(block.size());
    for (int pass = 0; pass < 200; ++pass)
        for (std::size_t i = 0; i < block.size(); ++i) {
            y += bright1 * (block[i] - y);
            steady[i] = y;
        }
    for (double v : steady) out.push_back(v * level1);

    Sample s;
    s.data = quantise(out, amp);
    s.loop_start = static_cast<std::size_t>(attack) * n;
    s.loop_length = static_cast<std::size_t>(loop) * n;
    return s;
}

// A fixed 16-bit Galois LFSR (taps 0xB400): eight steps give one noise value in -1..1.
class Noise {
public:
    explicit Noise(unsigned seed) : state_(seed) {}
    double next() {
        unsigned byte = 0;
        for (int i = 0; i < 8; ++i) {
            const unsigned bit = state_ & 1u;
            state_ >>= 1;
            if (bit) state_ ^= 0xB400u;
            byte = (byte << 1) | bit;
        }
        return (static_cast<double>(byte) - 127.5) / 127.5;
    }

private:
    unsigned state_;
};

// A one-shot drum: the hit is built at the rate of the note it is tuned to. The first word
// stays 0 (ProTracker repeats it after a sample without loop) and the end fades out.
Sample drum(Recipe& r, const std::string& kind) {
    const int note = r.note("tune");
    const double rate = protracker::paula_clock / protracker::periods[static_cast<std::size_t>(note)];
    const int length = r.integer("length", 16, 16384, std::nullopt);
    if (length % 2) r.fault("length must be even (ProTracker counts samples in words)");
    const double amp = r.number("amp", 0.05, 1.0, 1.0);
    const unsigned seed = r.hex_word("seed", 0xACE1);
    const auto n = static_cast<std::size_t>(length);
    std::vector<double> out(n, 0.0);
    Noise noise(seed);
    auto ms = [&](std::size_t i) { return 1000.0 * static_cast<double>(i - 2) / rate; };

    if (kind == "kick") {
        const double from = r.number("from", 20, 2000, 180);
        const double to = r.number("to", 20, 2000, 50);
        const double drop = r.number("drop", 1, 1000, 30);
        const double decay = r.number("decay", 1, 5000, 80);
        const double drive = r.number("drive", 1, 10, 1);
        const double click = r.number("click", 0, 1, 0);
        r.finish();
        double phase = 0;
        for (std::size_t i = 2; i < n; ++i) {
            const double t = ms(i);
            const double f = to + (from - to) * std::exp(-t / drop);
            double v = std::sin(two_pi * phase) * std::exp(-t / decay);
            v = std::tanh(drive * v) / std::tanh(drive);
            v += click * noise.next() * std::exp(-t / 2.0);
            out[i] = v;
            phase += f / rate;
        }
    } else if (kind == "snare") {
        const double tone_hz = r.number("tone", 20, 4000, 190);
        const double tone_decay = r.number("tonedecay", 1, 5000, 40);
        const double noise_decay = r.number("noisedecay", 1, 5000, 70);
        const double mix = r.number("noise", 0, 1, 0.6);
        const double drive = r.number("drive", 1, 10, 1);
        r.finish();
        for (std::size_t i = 2; i < n; ++i) {
            const double t = ms(i);
            const double tone_part = std::sin(two_pi * tone_hz * t / 1000.0) * std::exp(-t / tone_decay);
            const double noise_part = noise.next() * std::exp(-t / noise_decay);
            // Driving the hit into a soft clip keeps its peak and thickens its body.
            out[i] = std::tanh(drive * ((1.0 - mix) * tone_part + mix * noise_part)) / std::tanh(drive);
        }
    } else {  // hihat: noise with its lows taken off by a first difference
        const double decay = r.number("decay", 1, 5000, 20);
        r.finish();
        double last = 0;
        for (std::size_t i = 2; i < n; ++i) {
            const double v = noise.next();
            out[i] = (v - last) * std::exp(-ms(i) / decay);
            last = v;
        }
    }
    const std::size_t fade = std::min<std::size_t>(32, n / 4);
    for (std::size_t i = 0; i < fade; ++i) out[n - 1 - i] *= static_cast<double>(i) / static_cast<double>(fade);

    Sample s;
    s.data = quantise(out, amp);
    s.data[0] = s.data[1] = 0;
    return s;
}

}  // namespace

Sample synthesise(Instrument& instrument) {
    Recipe r(instrument);
    const std::string& kind = instrument.synth;
    if (kind == "saw" || kind == "pulse" || kind == "triangle" || kind == "sine") return tone(r, kind);
    if (kind == "kick" || kind == "snare" || kind == "hihat") return drum(r, kind);
    r.fault("unknown synth (saw, pulse, triangle, sine, kick, snare or hihat)");
}

}  // namespace song
