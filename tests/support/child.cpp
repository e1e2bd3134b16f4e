// SPDX-License-Identifier: GPL-2.0-or-later
// A small program for the process runner's own test: it shows what it was given (its
// arguments, working directory, environment, standard input) and does what a program under
// test might (exit with a code, write a lot, sleep, write a file), the same on every system.
//   process_child args ARG...     each argument on a line of its own, in brackets
//   process_child exit N          exits with N
//   process_child cwd             the working directory's name
//   process_child env NAME        NAME's value, or "(unset)"
//   process_child cat             standard input to standard output
//   process_child spew N          N bytes of 'x' on standard output
//   process_child err TEXT        TEXT on standard error, "out" on standard output
//   process_child sleep MS        sleeps, then says "woke"
//   process_child write FILE N    writes N bytes to FILE; exit 3 when it could not
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes as they are: no CR added before a LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    if (argc < 2) return 64;
    const std::string what = argv[1];
    const auto number = [&](int i) { return i < argc ? std::strtoll(argv[i], nullptr, 10) : 0LL; };
    if (what == "args") {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    } else if (what == "exit") {
        return static_cast<int>(number(2));
    } else if (what == "cwd") {
        std::printf("%s\n", std::filesystem::current_path().filename().string().c_str());
    } else if (what == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        std::printf("%s\n", v != nullptr ? v : "(unset)");
    } else if (what == "cat") {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
    } else if (what == "spew") {
        const std::string block(65536, 'x');
        for (long long left = number(2); left > 0; left -= static_cast<long long>(block.size()))
            std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<long long>(left, 65536)), stdout);
    } else if (what == "err" && argc > 2) {
        std::fputs(argv[2], stderr);
        std::fputs("out", stdout);
    } else if (what == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(2)));
        std::puts("woke");
    } else if (what == "write" && argc > 3) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr) return 3;
        const std::string block(65536, 'x');
        for (long long left = number(3); left > 0; left -= static_cast<long long>(block.size()))
            if (std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<long long>(left, 65536)), f) == 0)
                return 3;
        return std::fclose(f) == 0 ? 0 : 3;
    } else {
        return 64;
    }
    return 0;
}
