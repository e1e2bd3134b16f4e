// SPDX-License-Identifier: GPL-2.0-or-later
// From the command line to the intro and back.
#include "host/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "host/errors.h"
#include "host/export_module.h"
#include "host/headless/headless.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "host/window/module.h"
#include "machine/pc.h"
#include "shell/intro.h"

#ifndef STARWRITER_VERSION
#define STARWRITER_VERSION "0"
#endif

namespace host {

namespace {

int run_headless(const Options& options, KeyScript script) {
    if (!script.presses_esc)
        throw HostError("--headless needs a key script that presses Esc in the show, e.g. --keys \"n n @600 esc\"");
    const SignalHandlers signals;
    HeadlessHost host(options, std::move(script));
    return run_intro_on(host);
}

// A message on one line whatever the user typed: control characters (a newline, the Esc of
// a terminal sequence) and bytes that are no UTF-8 are shown escaped, never sent raw.
std::string one_line(std::string_view text) {
    std::string out;
    const auto hex = [&](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A whole UTF-8 sequence passes, except the C1 controls (U+0080..U+009F).
            const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                                  : c >= 0xE0 && c < 0xF0 ? 3
                                  : c >= 0xC2 && c < 0xE0 ? 2
                                                          : 0;
            bool ok = n != 0 && i + n <= text.size();
            for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (ok && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) ok = false;
            if (ok) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                hex(c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) hex(c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

void report(std::string_view message) { std::fprintf(stderr, "starwriter: %s\n", one_line(message).c_str()); }

// What went to standard output must have arrived: a full disk or a closed pipe is an error
// like any other, not a silent success.
int flush_stdout(int code) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
    const int e = errno;
    report(std::string("cannot write to standard output: ") + (e != 0 ? std::strerror(e) : "write error"));
    return code == 0 ? exit_usage : code;
}

int run_options(const Options& options) {
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf(
            "starwriter %s\n"
            "Copyright (C) 2026 the starwriter developers\n"
            "License GPLv2+: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n",
            STARWRITER_VERSION);
        return 0;
    }
    check_outputs(options);
    if (options.export_module) return export_module(*options.export_module, options.force);
    KeyScript script = options.keys ? parse_key_script(*options.keys) : KeyScript{};
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    const int code =
        options.headless ? run_headless(options, std::move(script)) : run_window_module(options, std::move(script));
    print_text_screen_to_terminal();
    return code;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    int code = 0;
    try {
        code = run_options(parse_options(args));
    } catch (const HostError& e) {
        // A call that a signal interrupted fails, and the signal is the reason to end.
        if (const int sig = pending_signal.exchange(0); sig != 0) return 128 + sig;
        report(e.what());
        return exit_usage;
    } catch (const EndNow& end) {
        return end.code;
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return exit_usage;
    } catch (const std::exception& e) {
        report(e.what());
        return exit_usage;
    } catch (...) {
        report("stopped by an unexpected error");
        return exit_usage;
    }
    return flush_stdout(code);
}

}  // namespace host
