// SPDX-License-Identifier: GPL-2.0-or-later
// The child program of platform_system_test, started as the host starts its encoder.
//   platform_system_child echo VIDEO AUDIO OUTPUT ARG...
//       reads VIDEO to its end, then AUDIO, and writes to OUTPUT each ARG (its length, a
//       colon, its bytes) and each input's length and checksum; says "child here" on stderr
//   platform_system_child quit CODE        exits with CODE without reading anything
//   platform_system_child hang VIDEO AUDIO opens its inputs and reads nothing for a minute
//   platform_system_child parent READY     starts "platform_system_child hang" as the host
//       starts its encoder, writes that child's process id into READY, sleeps a minute
//   platform_system_child watch READY      watches for end requests, makes the file READY,
//       sleeps a minute; on a request exits with 128 + the request's signal number
// VIDEO and AUDIO are "pipe:N" for descriptor N, or a name to open; so is OUTPUT
// ("/dev/fd/N").
#include <fcntl.h>
#ifdef _WIN32
#include "host/platform/windows_api.h"
// After windows.h.
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/platform/platform.h"

#ifdef _WIN32
#define fdopen _fdopen
#endif

namespace {

std::FILE* open_input(const std::string& name) {
    if (name.rfind("pipe:", 0) == 0) return fdopen(std::atoi(name.c_str() + 5), "rb");
    return std::fopen(name.c_str(), "rb");
}

// Bytes and a checksum that notices order and loss.
struct Summary {
    std::uint64_t bytes = 0;
    std::uint64_t sum = 0;
};

Summary drain(std::FILE* f) {
    Summary s;
    if (f == nullptr) return s;
    unsigned char buffer[8192];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        for (std::size_t i = 0; i < n; ++i) s.sum = s.sum * 31 + buffer[i] + 1;
        s.bytes += n;
        if (n < sizeof buffer) break;
    }
    std::fclose(f);
    return s;
}

std::atomic<int> requested{0};
void note(int kind) { requested = kind; }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = host::platform::arguments(argc, argv);
    if (args.empty()) return 2;
    const std::string& mode = args[0];
    if (mode == "quit" && args.size() == 2) return std::atoi(args[1].c_str());
    if (mode == "hang" && args.size() == 3) {
        std::FILE* video = open_input(args[1]);
        std::FILE* audio = open_input(args[2]);
        host::platform::sleep_until_ns(host::platform::monotonic_ns() + 60'000'000'000);
        if (video != nullptr) std::fclose(video);
        if (audio != nullptr) std::fclose(audio);
        return 0;
    }
    if (mode == "parent" && args.size() == 2) {
        host::platform::ChildStart start;
        start.program = "platform_system_child";
        start.args = {"hang", "{video}", "{audio}"};
        host::platform::Child child;
        if (!host::platform::start_child(start, child)) return 3;
#ifdef _WIN32
        const unsigned long id = GetProcessId(reinterpret_cast<HANDLE>(child.process));
#else
        const auto id = static_cast<unsigned long>(child.process);
#endif
        // Written whole under another name first, so that the reader never sees half of it.
        const std::string part = args[1] + ".part";
        std::FILE* ready = std::fopen(part.c_str(), "wb");
        if (ready == nullptr) return 3;
        std::fprintf(ready, "%lu\n", id);
        std::fclose(ready);
        std::rename(part.c_str(), args[1].c_str());
        host::platform::sleep_until_ns(host::platform::monotonic_ns() + 60'000'000'000);
        return 0;
    }
    if (mode == "watch" && args.size() == 2) {
        host::platform::watch_end_requests(note);
        if (std::FILE* ready = std::fopen(args[1].c_str(), "wb"); ready != nullptr) std::fclose(ready);
        const std::int64_t until = host::platform::monotonic_ns() + 60'000'000'000;
        // A request wakes the sleep; one sleep of the whole minute is enough for that.
        while (requested.load() == 0 && host::platform::monotonic_ns() < until) host::platform::sleep_until_ns(until);
        host::platform::stop_watching_end_requests();
        return requested.load() != 0 ? 128 + requested.load() : 1;
    }
    if (mode == "echo" && args.size() >= 4) {
        std::fputs("child here\n", stderr);
        const Summary video = drain(open_input(args[1]));
        const Summary audio = drain(open_input(args[2]));
        std::FILE* out = args[3].rfind("/dev/fd/", 0) == 0 ? fdopen(std::atoi(args[3].c_str() + 8), "wb")
                                                           : std::fopen(args[3].c_str(), "wb");
        if (out == nullptr) return 3;
        for (std::size_t i = 4; i < args.size(); ++i) {
            std::fprintf(out, "%zu:", args[i].size());
            std::fwrite(args[i].data(), 1, args[i].size(), out);
            std::fputc('\n', out);
        }
        std::fprintf(out, "video %llu %llu\naudio %llu %llu\n", static_cast<unsigned long long>(video.bytes),
                     static_cast<unsigned long long>(video.sum), static_cast<unsigned long long>(audio.bytes),
                     static_cast<unsigned long long>(audio.sum));
        return std::fclose(out) == 0 ? 0 : 3;
    }
    return 2;
}
