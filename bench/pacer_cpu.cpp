// SPDX-License-Identifier: GPL-2.0-or-later
// The window's pacer alone: the CPU it takes to keep the 70.086 Hz retrace, over a number of
// ticks (700 by default, ten seconds), with the lateness figures of --stats. Most of each
// wait is a sleep and only the last stretch a spin, so it stays near 1% of a core; a sleep
// that fails and leaves only the spin shows as 100%.
//   build/bench/pacer_cpu [TICKS]
// For Windows, under Wine (the benchmarks are not part of the cross-build):
//   x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Isrc -o pacer_cpu.exe bench/pacer_cpu.cpp
//     src/host/window/pacing.cpp src/host/platform/{system,child,files}_windows.cpp
//     src/host/platform/files_windows_folders.cpp -static -lwinmm -ladvapi32 -lshell32
//     -lole32 -luuid
//   WINEPREFIX=$PWD/build-windows/wine packaging/windows/wine-run pacer_cpu.exe
#ifdef _WIN32
#include "host/platform/windows_api.h"
#else
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "host/platform/platform.h"
#include "host/window/pacing.h"

namespace {

// User and system CPU of the process so far, in seconds.
double cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](FILETIME f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 700;
    if (ticks <= 0) {
        std::fprintf(stderr, "usage: pacer_cpu [TICKS]\n");
        return 2;
    }
    host::platform::fine_timers();
    host::SteadyClock clock;
    host::RetracePacer pacer(clock);
    const std::int64_t start_ns = host::platform::monotonic_ns();
    const double start_cpu = cpu_seconds();
    for (int i = 0; i < ticks; ++i) pacer.wait_for_tick();
    const double wall = static_cast<double>(host::platform::monotonic_ns() - start_ns) / 1e9;
    const double cpu = cpu_seconds() - start_cpu;
    std::printf("%d ticks in %.3f s: CPU %.3f s, %.1f%% of a core\n%s\n", ticks, wall, cpu, 100 * cpu / wall,
                host::format_stats(pacer.stats()).c_str());
    return 0;
}
