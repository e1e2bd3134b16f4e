// From the command line to the intro and back.
#include "host/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/module.h"
#include "host/errors.h"
#include "host/export_module.h"
#include "host/headless.h"
#include "host/key_script.h"
#include "host/options.h"
#include "host/sdl_host.h"
#include "host/signals.h"
#include "host/terminal.h"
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

}  // namespace

int run(const std::vector<std::string>& args) {
    try {
        const Options options = parse_options(args);
        if (options.help) {
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("starwriter %s\n"
                        "Copyright (C) 2026 the starwriter developers\n"
                        "License GPLv2+: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>\n"
                        "This is free software: you are free to change and redistribute it.\n"
                        "There is NO WARRANTY, to the extent permitted by law.\n",
                        STARWRITER_VERSION);
            return 0;
        }
        if (options.export_module) return export_module(*options.export_module, options.force);
        if (options.record && !options.headless)
            throw HostError("--record renders headless: add --headless (it is faster than real time)");
        KeyScript script = options.keys ? parse_key_script(*options.keys) : KeyScript{};
        machine::pc = machine::Pc{};
        shell::reset_intro_state();
        const int code = options.headless ? run_headless(options, std::move(script))
                                          : run_window(options, std::move(script));
        print_text_screen_to_terminal();
        return code;
    } catch (const HostError& e) {
        std::fprintf(stderr, "starwriter: %s\n", e.what());
        return exit_usage;
    } catch (const EndNow& end) {
        return end.code;
    }
}

}  // namespace host
