// From the command line to the intro and back.
#include "host/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/module.h"
#include "host/errors.h"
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

// The show's tune for the user's own tracker. An existing file is kept unless forced.
int export_module(const std::string& path, bool force) {
    if (force && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw HostError("--export-module: cannot replace " + path + ": " + std::strerror(errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw HostError("--export-module: " + path + " exists (add --force to overwrite)");
        throw HostError("--export-module: cannot create " + path + ": " + std::strerror(errno));
    }
    const ssize_t n = ::write(fd, data::module_data, data::module_data_size);
    const bool ok = n == static_cast<ssize_t>(data::module_data_size) && ::close(fd) == 0;
    if (!ok) {
        ::unlink(path.c_str());
        throw HostError("--export-module: cannot write " + path);
    }
    std::printf("wrote %s (%u bytes)\n", path.c_str(), unsigned{data::module_data_size});
    return 0;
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
