// SPDX-License-Identifier: GPL-2.0-or-later
// The intro layers stay freestanding: nothing in their libraries calls into the C or C++
// runtime beyond a short allow-list, so the same code can run on a machine without one.
// And the lower layers' tests link their own layer only: no window, PNG or module library.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "freestanding_build.h"
#include "support/process.h"

namespace {

struct Output {
    int status = -1;
    std::string text;
};

// A tool's exit code and its messages and output together.
Output run(const std::vector<std::string>& argv) {
    testing_support::RunOptions o;
    o.err = testing_support::Output::merged;
    const testing_support::Outcome r = testing_support::run_program(argv, o);
    return {r.exit_code, r.out};
}

std::string demangled(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : symbol;
}

// The project's own code: functions and variables in the layers' namespaces.
bool project_symbol(const std::string& name) {
    for (const char* ns : {"machine::", "effects::", "shell::", "sound::", "data::"})
        if (name.starts_with(ns)) return true;
    return false;
}

bool allowed(const std::string& symbol) {
    for (std::string_view a : freestanding_allowed) {
        if (a.ends_with('*') ? symbol.starts_with(a.substr(0, a.size() - 1)) : symbol == a) return true;
    }
    return false;
}

// "object: symbol (demangled)" for each undefined symbol in `nm_output` that is neither the
// project's own nor allowed.
std::vector<std::string> foreign_symbols(const std::string& nm_output) {
    std::vector<std::string> found;
    std::istringstream lines(nm_output);
    std::string object;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == ':') {
            object = line.substr(0, line.size() - 1);
            continue;
        }
        std::istringstream words(line);
        std::string type, symbol;
        if (!(words >> type >> symbol) || type != "U") continue;
        const std::string name = demangled(symbol);
        if (!project_symbol(name) && !allowed(symbol)) found.push_back(object + ": " + name);
    }
    return found;
}

TEST(Freestanding, LayersCallNothingButTheAllowList) {
    // Every intro layer is among those checked (a library that lost its mark would
    // otherwise drop out unseen).
    for (std::string_view layer : {"machine", "effects", "shell", "sound", "data", "modplayer"}) {
        bool listed = false;
        for (const BuiltFile& lib : freestanding_libraries) listed = listed || lib.name == layer;
        EXPECT_TRUE(listed) << layer << " is not built as a freestanding layer";
    }
    for (const BuiltFile& lib : freestanding_libraries) {
        const Output nm = run({nm_tool, "--undefined-only", lib.path});
        ASSERT_EQ(nm.status, 0) << lib.name << ": " << nm.text;
        const std::vector<std::string> foreign = foreign_symbols(nm.text);
        std::string list;
        for (const std::string& f : foreign) list += "\n  " + f;
        EXPECT_TRUE(foreign.empty()) << lib.name << " calls outside the intro:" << list;
    }
}

// The reading itself, on nm's own output format: a stray call is caught whatever its
// language, and the project's calls across layers are not.
TEST(Freestanding, ReadsUndefinedSymbolsOfEachObject) {
    const std::string nm_output =
        "\n"
        "starfield.cpp.o:\n"
        "                 U memset\n"
        "                 U _ZN7machine2pcE\n"
        "                 U printf\n"
        "\n"
        "scroller.cpp.o:\n"
        "                 U _Znwm\n"
        "                 U _ZN4data10small_fontE\n"
        "                 U _ZSt20__throw_length_errorPKc\n"
        "                 U __gxx_personality_v0\n";
    EXPECT_EQ(foreign_symbols(nm_output),
              (std::vector<std::string>{"starfield.cpp.o: printf", "scroller.cpp.o: operator new(unsigned long)",
                                        "scroller.cpp.o: std::__throw_length_error(char const*)",
                                        "scroller.cpp.o: __gxx_personality_v0"}));
}

TEST(Freestanding, LowerLayerTestsLinkNoHostLibrary) {
    for (const BuiltFile& bin : lean_test_binaries) {
        const Output ldd = run({"ldd", bin.path});
        ASSERT_EQ(ldd.status, 0) << bin.name << ": " << ldd.text;
        for (const char* lib : {"libSDL2", "libpng", "libxmp"})
            EXPECT_EQ(ldd.text.find(lib), std::string::npos) << bin.name << " links " << lib << ":\n" << ldd.text;
    }
}

}  // namespace
