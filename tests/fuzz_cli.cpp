// SPDX-License-Identifier: GPL-2.0-or-later
// Random command lines and key scripts against the built program. Every run must end within
// its time limit, by exit 0 or by one of the program's one-line errors (exit 2), with no
// sanitizer report and no file left but the outputs it was given. A fixed seed makes every
// failure repeatable; each one is printed with its argument vector.
//
//   fuzz_cli [--binary PATH] [--runs N] [--seed S] [--timeout SECONDS]
//   (STARWRITER_FUZZ_RUNS and STARWRITER_FUZZ_BINARY set the defaults;
//   STARWRITER_FUZZ_VERBOSE prints every run, not only the failures)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "spawn.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

class Dice {
public:
    explicit Dice(std::uint64_t seed) : rng_(seed) {}
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }

private:
    std::mt19937_64 rng_;
};

// Bytes a user or a script might pass by mistake: controls, terminal sequences, no UTF-8.
std::string junk(Dice& d) {
    static const std::vector<std::string> pieces = {
        "x",        "--",   "-",        "@", "0x", "\n", "\t", "\r", "\x1b[2J", "\x1b]0;title\x07",
        "\xc2\x9b", "\xff", "\xc3\xa9", " ", "%s", "%n", "..", "/",  "\x7f",    "9999999999999999999999",
        "\x01"};
    std::string s;
    for (std::uint64_t i = 0, n = 1 + d.below(4); i < n; ++i) s += d.pick(pieces);
    return s;
}

// `tidy`: no junk, a script that ends; otherwise anything goes.
std::string key_script(Dice& d, bool tidy) {
    static const std::vector<std::string> dialogue = {"y", "n",     "1",   "2",     "3",  "4", "5", "9",
                                                      "0", "enter", "esc", "space", "f1", "Y", "q"};
    static const std::vector<std::string> port = {"a",    "esc",  "esc", "space", "0x01", "0x81", "0x9e",
                                                  "0xff", "0x00", "f12", "up",    "n",    "1",    "enter"};
    std::string s;
    const auto add = [&](const std::string& t) { s += (s.empty() ? "" : " ") + t; };
    if (tidy) {
        // Answers the questions and menus take: fast CPU, music, then the device (1 to 4),
        // the Sound Blaster's IRQ (1 or 2) and the mixing rate (1 to 9).
        add(d.chance(50) ? "y" : "n");
        const bool music = d.chance(60);
        add(music ? d.pick(std::vector<std::string>{"y", "enter", "space"}) : "n");
        if (music) {
            const std::uint64_t device = 1 + d.below(4);
            add(std::to_string(device));
            if (device == 3) add(std::to_string(1 + d.below(2)));
            add(std::to_string(1 + d.below(9)));
        }
    } else {
        for (std::uint64_t i = 0, n = d.below(7); i < n; ++i) add(d.chance(95) ? d.pick(dialogue) : junk(d));
        if (d.chance(5)) return s;
    }
    // Frame numbers stay small so that runs end quickly, except after an Esc (which ends the
    // run first) or in scripts without one (refused at once).
    std::uint64_t pass = 1 + d.below(300);
    if (!tidy && d.chance(3)) add("@0");
    add("@" + std::to_string(pass));
    bool esc = false;
    for (std::uint64_t i = 0, n = d.below(8); i < n; ++i) {
        const std::uint64_t what = d.below(100);
        if (what < 10) {
            pass += d.below(200);
            if (d.chance(10) && esc) pass = 4294967295u - d.below(3);
            else if (!tidy && d.chance(10)) pass /= 2;  // back: refused
            add("@" + std::to_string(pass));
        } else if (what < 15) {
            for (std::uint64_t k = 0, m = 10 + d.below(20); k < m; ++k) add("a");  // a burst in one pass
        } else if (what < 18 && !tidy) {
            add(junk(d));
        } else {
            const std::string& t = d.pick(port);
            add(t);
            esc = esc || t == "esc" || t == "0x01";
        }
    }
    if ((tidy || d.chance(85)) && !esc) add("esc");
    if (!tidy && d.chance(5)) add("@4294967296");
    return s;
}

struct Run {
    std::vector<std::string> args;
    std::set<std::string> outputs;  // names the run may leave behind
};

Run command_line(Dice& d) {
    Run r;
    const auto out = [&](const std::string& name) {
        r.outputs.insert(name.substr(0, name.find('/')));
        return name;
    };
    // Half the runs are command lines a user would type, so that whole runs get their share.
    if (d.chance(50)) {
        r.args = {"--headless", "--keys", key_script(d, true)};
        if (d.chance(30)) r.args.insert(r.args.end(), {"--trace", out("t.txt")});
        if (d.chance(30)) r.args.insert(r.args.end(), {"--wav", out(d.chance(80) ? "a.wav" : "-")});
        if (d.chance(10)) r.args.insert(r.args.end(), {"--dump-frames", out("d")});
        if (d.chance(20)) {
            r.args.insert(r.args.end(),
                          {"--record", out("v.y4m"), "--record-size", d.chance(50) ? "16x12" : "320x240"});
            out("v.wav");
        }
        if (d.chance(10)) r.args.push_back(d.pick(r.args));  // a repeat
        return r;
    }
    if (d.chance(90)) r.args.push_back("--headless");
    const std::uint64_t n = d.below(7);
    for (std::uint64_t i = 0; i < n; ++i) {
        switch (d.below(22)) {
            case 0:
            case 1:
            case 2: r.args.insert(r.args.end(), {"--keys", key_script(d, false)}); break;
            case 3: r.args.insert(r.args.end(), {"--dump-frames", out(d.chance(80) ? "d" : "d/e")}); break;
            case 4:
                r.args.insert(r.args.end(),
                              {"--wav", out(d.pick(std::vector<std::string>{"a.wav", "-", "", "no/a.wav", "t.txt"}))});
                break;
            case 5:
                r.args.insert(
                    r.args.end(),
                    {"--trace", out(d.pick(std::vector<std::string>{"t.txt", "/dev/null", "fnt3.tmp", "a.wav"}))});
                break;
            case 6: {
                const std::string v = d.pick(std::vector<std::string>{"v.y4m", "v.y4m", "v.mkv", "v.avi", "v", ".y4m"});
                r.args.insert(r.args.end(), {"--record", out(v)});
                if (v.size() > 4 && v.compare(v.size() - 4, 4, ".y4m") == 0) out(v.substr(0, v.size() - 4) + ".wav");
                // Small pictures only: a long run at the default size would write gigabytes.
                r.args.insert(r.args.end(),
                              {"--record-size", d.pick(std::vector<std::string>{"320x240", "16x12", "8x6", "100x100",
                                                                                "321x240", "x", "0x0", "-8x-6"})});
                break;
            }
            case 7:
                r.args.insert(r.args.end(),
                              {"--record-size", d.pick(std::vector<std::string>{"320x240", "16x12", "abc"})});
                break;
            case 8:
                r.args.insert(r.args.end(),
                              {"--scale", d.pick(std::vector<std::string>{"1", "3", "0", "17", "-1", "2x", ""})});
                break;
            case 9: r.args.push_back("--fullscreen"); break;
            case 10:
                r.args.insert(r.args.end(), {"--pace", d.pick(std::vector<std::string>{"exact", "display", "fast"})});
                break;
            case 11: r.args.push_back("--stats"); break;
            case 12:
                r.args.insert(r.args.end(),
                              {"--export-module", out(d.pick(std::vector<std::string>{"m.mod", "-", "d"}))});
                break;
            case 13: r.args.push_back("--force"); break;
            case 14: r.args.push_back(d.chance(50) ? "--help" : "--version"); break;
            case 15: r.args.push_back(junk(d)); break;
            case 16: r.args.push_back("--" + junk(d)); break;
            case 17:
                r.args.push_back(d.pick(std::vector<std::string>{"--keys", "--wav", "--trace", "--record"}));
                break;  // no value
            case 18:
                r.args.insert(r.args.end(),
                              {"--scaling", d.pick(std::vector<std::string>{"sharp", "nearest", "blurry"})});
                break;
            default:
                if (!r.args.empty()) r.args.push_back(d.pick(r.args));  // a repeat
        }
    }
    return r;
}

std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += " '";
        for (const char c : a) {
            const auto u = static_cast<unsigned char>(c);
            char buf[8];
            if (c == '\'') s += "'\\''";
            else if (u < 0x20 || u >= 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", u), s += buf;
            else s += c;
        }
        s += "'";
    }
    return s;
}

// What is wrong with the outcome of a run, or "".
std::string fault(const spawn::Outcome& o, const fs::path& dir, const Run& run) {
    if (o.timed_out) return "no end within the time limit";
    if (o.killed) return "killed by signal " + std::to_string(o.exit_code - 128);
    if (o.err.find("Sanitizer") != std::string::npos || o.err.find("runtime error") != std::string::npos)
        return "sanitizer report";
    if (o.exit_code != 0 && o.exit_code != 2) return "exit code " + std::to_string(o.exit_code);
    // The watchdog's line is a fault too: the show did not end where its script says.
    if (o.err.find("did not end by retrace") != std::string::npos) return "stopped by the watchdog";
    const auto lines = std::count(o.err.begin(), o.err.end(), '\n');
    if (o.exit_code == 0 && !o.err.empty()) return "messages on a successful run";
    if (o.exit_code == 2 && (lines != 1 || o.err.back() != '\n' || o.err.rfind("starwriter: ", 0) != 0))
        return "not a one-line error";
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "fnt3.tmp") return "fnt3.tmp left behind";
        if (run.outputs.count(name) == 0) return name + " left behind";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const char* env_runs = std::getenv("STARWRITER_FUZZ_RUNS");
    const char* env_binary = std::getenv("STARWRITER_FUZZ_BINARY");
    const bool verbose = std::getenv("STARWRITER_FUZZ_VERBOSE") != nullptr;
    std::string binary = env_binary != nullptr ? env_binary : STARWRITER_BINARY;
    long runs = env_runs != nullptr ? std::atol(env_runs) : 300;
    std::uint64_t seed = 1;
    double timeout = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--binary") binary = argv[i + 1];
        else if (a == "--runs") runs = std::atol(argv[i + 1]);
        else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--timeout") timeout = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "fuzz_cli: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    binary = fs::absolute(binary).string();
    // Removed at the end, or when the fuzzer stops early.
    const testing_support::ScratchDir scratch("starwriter-fuzz");
    const fs::path& root = scratch.path();
    Dice dice(seed);
    long failures = 0, ok = 0, refused = 0;
    for (long i = 0; i < runs; ++i) {
        Run run = command_line(dice);
        const fs::path dir = root / std::to_string(i);
        fs::create_directory(dir);
        std::vector<std::string> argv_run = run.args;
        argv_run.insert(argv_run.begin(), binary);
        spawn::Options o;
        o.cwd = dir;
        o.timeout_seconds = timeout;
        // Never a window: without a display the program must refuse with its one line.
        o.env = {"DISPLAY=",
                 "WAYLAND_DISPLAY=",
                 "SDL_VIDEODRIVER=x11",
                 "SDL_AUDIODRIVER=dummy",
                 "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1",
                 "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"};
        const spawn::Outcome outcome = spawn::run(argv_run, o);
        const std::string why = fault(outcome, dir, run);
        if (!why.empty()) {
            ++failures;
            std::printf("FAIL run %ld (seed %llu): %s\n  starwriter%s\n  exit %d after %.1f s; stderr:\n%s\n", i,
                        static_cast<unsigned long long>(seed), why.c_str(), shown(run.args).c_str(), outcome.exit_code,
                        outcome.seconds, outcome.err.c_str());
        } else if (verbose) {
            std::printf("run %ld: exit %d:%s\n  %s", i, outcome.exit_code, shown(run.args).c_str(),
                        outcome.err.empty() ? "\n" : outcome.err.c_str());
        }
        (outcome.exit_code == 0 ? ok : refused) += 1;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::printf("%ld runs (seed %llu): %ld ended normally, %ld with a one-line error, %ld failed\n", runs,
                static_cast<unsigned long long>(seed), ok, refused, failures);
    return failures == 0 ? 0 : 1;
}
