// SPDX-License-Identifier: GPL-2.0-or-later
// Loading the window's module when a window is asked for. It is found from the program's own
// file (/proc/self/exe), never from the current directory or the environment, so that
// nobody but whoever installed the program decides what code a window run loads; and it is
// loaded only when its file and folder are the program owner's (or root's) and nobody else
// can write them. Where the window is built into the program (STARWRITER_WINDOW_MODULE
// undefined) this is a plain call.
#include "host/window/module.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "host/errors.h"

#ifdef STARWRITER_WINDOW_MODULE
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include "host/window/sdl_host.h"
#endif

#ifndef STARWRITER_VERSION
#define STARWRITER_VERSION "0"
#endif

namespace host {

// The program's own path from /proc/self/exe has no links and no dot folders, so `..` can be
// taken away by name: /usr/bin/../lib/starwriter becomes /usr/lib/starwriter.
std::string window_module_path(const std::string& executable, const std::string& relative) {
    std::string path = executable.substr(0, executable.rfind('/'));
    std::size_t at = 0;
    while (at <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string_view part = std::string_view(relative).substr(at, end - at);
        if (part == "..") path.erase(std::min(path.rfind('/'), path.size()));
        else if (!part.empty() && part != ".") path.append("/").append(part);
        at = end + 1;
    }
    return path.empty() ? "/" : path;
}

#ifdef STARWRITER_WINDOW_MODULE

namespace {

std::string own_executable() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) throw HostError(std::string("cannot find the program's own file: ") + std::strerror(errno));
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Why `st` may not hold code this program runs, or nullptr when it may: it must be no link,
// owned by root or by the program's owner, and writable by nobody else.
const char* unsafe(const struct stat& st, uid_t owner, bool directory) {
    if (S_ISLNK(st.st_mode)) return "is a link";
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return directory ? "is not a folder" : "is not a plain file";
    if (st.st_uid != 0 && st.st_uid != owner) return "belongs to another user";
    if ((st.st_mode & S_IWOTH) != 0) return "can be written by any user";
    return nullptr;
}

void check_safe(const std::string& path, const std::string& executable) {
    struct stat program {};
    if (::stat(executable.c_str(), &program) != 0)
        throw HostError(std::string("cannot find the program's own file: ") + std::strerror(errno));
    struct stat module {};
    if (::lstat(path.c_str(), &module) != 0) {
        if (errno == ENOENT)
            throw HostError("the window is not installed (no " + path +
                            "); run with --headless, or install starwriter again");
        throw HostError("cannot read the window's module " + path + ": " + std::strerror(errno));
    }
    if (const char* why = unsafe(module, program.st_uid, false))
        throw HostError("the window's module " + path + " " + why + "; it is not loaded");
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0)
        throw HostError("cannot read the window's folder " + dir + ": " + std::strerror(errno));
    if (const char* why = unsafe(folder, program.st_uid, true))
        throw HostError("the window's folder " + dir + " " + why + "; its module is not loaded");
}

const WindowModule& load_window_module() {
    static const WindowModule* loaded = nullptr;
    if (loaded != nullptr) return *loaded;
    const std::string executable = own_executable();
    const std::string path = window_module_path(executable, STARWRITER_WINDOW_MODULE);
    check_safe(path, executable);
    // Every symbol is bound now, so that a module that does not fit fails here and not in
    // the middle of the show. It is never unloaded: the window leaves an exit handler and
    // SDL's threads behind.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw HostError(std::string("cannot load the window's module: ") + (why != nullptr ? why : path.c_str()));
    }
    const auto* module = static_cast<const WindowModule*>(::dlsym(handle, window_module_symbol));
    if (module == nullptr || module->interface != window_module_interface || module->version == nullptr ||
        std::strcmp(module->version, STARWRITER_VERSION) != 0 || module->options_size != sizeof(Options) ||
        module->key_script_size != sizeof(KeyScript) || module->run_window == nullptr)
        throw HostError("the window's module " + path +
                        " belongs to another build of starwriter; install starwriter again");
    loaded = module;
    return *loaded;
}

}  // namespace

int run_window_module(const Options& options, KeyScript script) {
    return load_window_module().run_window(options, std::move(script));
}

#else

int run_window_module(const Options& options, KeyScript script) { return run_window(options, std::move(script)); }

#endif

}  // namespace host
