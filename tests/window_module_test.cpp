// SPDX-License-Identifier: GPL-2.0-or-later
// The window's libraries are loaded only for a window: runs without one map no SDL, a window
// run finds the module beside the program (never through the current folder or a link
// planted in its place) and opens, and a missing, unsafe or foreign module is refused with
// one line before anything of it is loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/window/module.h"
#include "spawn.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;

namespace {

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "starwriter-window-module.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// The shared objects a run loaded, by file name, as the dynamic loader reports them (also
// those opened later with dlopen), and everything else it wrote to stderr.
struct Loaded {
    spawn::Outcome run;
    std::set<std::string> libraries;  // "libSDL2-2.0.so.0", "/.../starwriter-window.so"
    std::vector<std::string> said;    // stderr lines that are not the loader's

    bool has(const std::string& part) const {
        for (const std::string& l : libraries)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string s = "exit " + std::to_string(run.exit_code) + "; said:\n";
        for (const std::string& l : said) s += "  " + l + "\n";
        s += "loaded:";
        for (const std::string& l : libraries) s += " " + l;
        return s;
    }
};

Loaded run_loading(const std::vector<std::string>& argv, const fs::path& cwd, std::vector<std::string> env,
                   double timeout_seconds = 60) {
    env.push_back("LD_DEBUG=files");
    // What is loaded is checked here, not what the display and audio libraries leave behind
    // at exit under the leak checker.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    spawn::Options o;
    o.cwd = cwd.string();
    o.env = std::move(env);
    o.timeout_seconds = timeout_seconds;
    Loaded l;
    l.run = spawn::run(argv, o);
    std::size_t at = 0;
    const std::string& err = l.run.err;
    while (at < err.size()) {
        const std::size_t end = std::min(err.find('\n', at), err.size());
        const std::string line = err.substr(at, end - at);
        at = end + 1;
        // The loader's lines start with the process number and a colon and a tab.
        const std::size_t colon = line.find(":\t");
        const bool loader = colon != std::string::npos && colon > 0 && line.find_first_not_of(" 0123456789") == colon;
        if (!loader) {
            l.said.push_back(line);
            continue;
        }
        const std::size_t file = line.find("file=");
        if (file != std::string::npos && line.find("generating link map") != std::string::npos)
            l.libraries.insert(line.substr(file + 5, line.find(' ', file) - file - 5));
    }
    return l;
}

// No display at all: the window's module is still loaded, and SDL then finds nothing to
// open a window on.
const std::vector<std::string> no_display = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=x11",
                                             "SDL_AUDIODRIVER=dummy"};
const std::string no_display_said = "starwriter: no display for the window";

TEST(WindowModule, PathIsTakenFromTheProgramsFolder) {
    struct Case {
        const char* executable;
        const char* relative;
        const char* path;
    };
    for (const Case c : {
             Case{"/usr/bin/starwriter", "../lib/starwriter/w.so", "/usr/lib/starwriter/w.so"},
             Case{"/usr/bin/starwriter", "../lib/x86_64-linux-gnu/starwriter/w.so",
                  "/usr/lib/x86_64-linux-gnu/starwriter/w.so"},
             Case{"/home/me/build/src/starwriter", "../lib/starwriter/w.so", "/home/me/build/lib/starwriter/w.so"},
             Case{"/opt/sw/starwriter", "./w.so", "/opt/sw/w.so"},
             Case{"/opt/sw/starwriter", "w.so", "/opt/sw/w.so"},
             Case{"/opt/sw/starwriter", "lib//w.so", "/opt/sw/lib/w.so"},
             Case{"/starwriter", "../lib/w.so", "/lib/w.so"},  // above the root is the root
             Case{"/a/starwriter", "../../../w.so", "/w.so"},
         })
        EXPECT_EQ(host::window_module_path(c.executable, c.relative), c.path) << c.executable << " + " << c.relative;
}

// Runs that open no window load none of its libraries, whatever they write; a window run
// (here one that finds no display) does load them, so the check sees them when they come.
TEST(WindowModule, OnlyAWindowRunLoadsSdl) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        bool window;
    };
    const std::vector<Case> cases = {
        {"headless", {"--headless", "--keys", "n n @1 esc"}, 0, false},
        {"dumps, wav and trace",
         {"--headless", "--keys", "y y 3 2 9 @3 esc", "--dump-frames", ".", "--wav", "a.wav", "--trace", "t.txt"},
         0,
         false},
        {"record y4m",
         {"--headless", "--keys", "n n @1 esc", "--record", "r.y4m", "--record-size", "320x240"},
         0,
         false},
        {"export module", {"--export-module", "m.mod"}, 0, false},
        {"help", {"--help"}, 0, false},
        {"version", {"--version"}, 0, false},
        {"bad option", {"--headless", "--scale", "2"}, 2, false},
        {"window without a display", {"--keys", "n n @1 esc"}, 2, true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::vector<std::string> argv = {STARWRITER_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Loaded l = run_loading(argv, dir.path, no_display);
        EXPECT_EQ(l.run.exit_code, c.exit_code) << c.name << ": " << l.all();
        EXPECT_FALSE(l.libraries.empty()) << c.name << ": the loader reported nothing";
        EXPECT_EQ(l.has("libSDL2"), c.window) << c.name << ": " << l.all();
        EXPECT_EQ(l.has("starwriter-window.so"), c.window) << c.name << ": " << l.all();
        if (c.window) {
            ASSERT_EQ(l.said.size(), 1u) << c.name << ": " << l.all();
            EXPECT_EQ(l.said[0].rfind(no_display_said, 0), 0u) << c.name << ": " << l.all();
        }
    }
}

// A copy of the program with its module where an installation puts it, relative to the
// program's folder; each case spoils one thing, and the window run either reaches SDL or
// is refused with one line before the module is loaded.
TEST(WindowModule, FoundBesideTheProgramAndCheckedBeforeLoading) {
    const fs::path built_program = STARWRITER_BINARY;
    const fs::path built_module = STARWRITER_WINDOW_MODULE_FILE;
    const fs::path relative = fs::relative(built_module, built_program.parent_path());
    ASSERT_FALSE(relative.empty());

    struct Case {
        const char* name;
        void (*spoil)(const fs::path& module, const fs::path& root);
        std::string said;        // the start of the one line; no_display_said: the module loaded
        bool root_only = false;  // needs to hand a file to another user
    };
    const std::vector<Case> cases = {
        {"as installed", [](const fs::path&, const fs::path&) {}, no_display_said},
        {"run through a link to the program",
         [](const fs::path&, const fs::path& root) {
             fs::create_directories(root / "elsewhere");
             fs::create_symlink(root / "bin" / "starwriter", root / "elsewhere" / "starwriter");
         },
         no_display_said},
        {"missing", [](const fs::path& module, const fs::path&) { fs::remove(module); },
         "starwriter: the window is not installed (no "},
        {"a link in its place",
         [](const fs::path& module, const fs::path& root) {
             fs::rename(module, root / "planted.so");
             fs::create_symlink(root / "planted.so", module);
         },
         "starwriter: the window's module "},
        {"writable by anyone",
         [](const fs::path& module, const fs::path&) {
             fs::permissions(module, fs::perms::others_write, fs::perm_options::add);
         },
         "starwriter: the window's module "},
        {"its folder writable by anyone",
         [](const fs::path& module, const fs::path&) {
             fs::permissions(module.parent_path(), fs::perms::others_write, fs::perm_options::add);
         },
         "starwriter: the window's folder "},
        {"owned by another user",
         [](const fs::path& module, const fs::path&) { ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0); },
         "starwriter: the window's module ", true},
        {"not a library",
         [](const fs::path& module, const fs::path&) { std::ofstream(module, std::ios::trunc) << "not a library\n"; },
         "starwriter: cannot load the window's module: "},
        {"of another build",
         [](const fs::path& module, const fs::path&) {
             fs::copy_file(STARWRITER_FOREIGN_MODULE_FILE, module, fs::copy_options::overwrite_existing);
         },
         "starwriter: the window's module "},
    };
    for (const Case& c : cases) {
        if (c.root_only && ::geteuid() != 0) continue;  // only root can give a file away
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        const fs::path program = dir.path / "bin" / "starwriter";
        const fs::path module = (program.parent_path() / relative).lexically_normal();
        fs::create_directories(program.parent_path());
        fs::create_directories(module.parent_path());
        fs::copy_file(built_program, program);
        fs::copy_file(built_module, module);
        c.spoil(module, dir.path);
        const fs::path run_as =
            fs::exists(dir.path / "elsewhere" / "starwriter") ? dir.path / "elsewhere" / "starwriter" : program;
        // Started from a folder with a module of its own where the program's path would lead
        // from it: that one is never loaded.
        const fs::path cwd = dir.path / "work" / "here";
        const fs::path decoy = (cwd / relative).lexically_normal();
        fs::create_directories(cwd);
        fs::create_directories(decoy.parent_path());
        std::ofstream(decoy) << "not this one\n";
        std::ofstream(cwd / module.filename()) << "nor this one\n";
        const Loaded l = run_loading({run_as.string(), "--keys", "n n @1 esc"}, cwd, no_display);
        EXPECT_EQ(l.run.exit_code, 2) << c.name << ": " << l.all();
        ASSERT_EQ(l.said.size(), 1u) << c.name << ": " << l.all();
        EXPECT_EQ(l.said[0].rfind(c.said, 0), 0u) << c.name << ": " << l.all();
        const bool loads = c.said == no_display_said;
        EXPECT_EQ(l.has("libSDL2"), loads) << c.name << ": " << l.all();
        if (loads) {
            EXPECT_TRUE(l.has(module.string())) << c.name << ": " << l.all();
        } else if (c.said.find("folder") == std::string::npos) {
            // Whatever is refused names the file it refused.
            EXPECT_NE(l.said[0].find(module.string()), std::string::npos) << c.name << ": " << l.all();
        }
    }
}

// The window still opens from the build tree: the module is loaded, SDL with it, and the
// show runs to its end.
TEST(WindowModule, WindowOpensWithItsModule) {
    testing_support::Xvfb xvfb;
    if (!xvfb.start()) GTEST_SKIP() << "Xvfb is not available";
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Loaded l = run_loading({STARWRITER_BINARY, "--keys", "n n @20 esc", "--dump-frames", "."}, dir.path,
                                 {"DISPLAY=" + xvfb.display(), "WAYLAND_DISPLAY=", "SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(l.run.exit_code, 0) << l.all();
    EXPECT_TRUE(l.has("libSDL2")) << l.all();
    EXPECT_TRUE(l.has(fs::path(STARWRITER_WINDOW_MODULE_FILE).lexically_normal().string())) << l.all();
    // The questions, 20 frames of show, the fade-out and the end pause: every retrace shown.
    EXPECT_TRUE(fs::exists(dir.path / "000200.png")) << l.all();
}

}  // namespace
