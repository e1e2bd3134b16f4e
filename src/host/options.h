// SPDX-License-Identifier: GPL-2.0-or-later
// The command line. The intro itself takes no options: everything here belongs to the
// machine and the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

enum class Pace { exact, display };
enum class Scaling { sharp, nearest };

struct Options {
    bool headless = false;
    std::optional<std::string> keys;         // --keys SCRIPT
    std::optional<std::string> dump_frames;  // --dump-frames DIR
    std::optional<std::string> wav;          // --wav FILE
    std::optional<std::string> trace;        // --trace FILE: one text line per retrace
    int scale = 0;                           // --scale N: window of N x 320 x 240
    bool fullscreen = false;
    Pace pace = Pace::exact;
    Scaling scaling = Scaling::sharp;  // --scaling sharp|nearest
    bool stats = false;
    std::optional<std::string> record;         // --record FILE (.mp4, .mkv, .y4m)
    std::string record_size = "960x720";       // --record-size WxH
    std::optional<std::string> export_module;  // --export-module FILE
    bool force = false;
    bool help = false;
    bool version = false;
};

// Throws HostError with a one-line message on a bad option.
Options parse_options(const std::vector<std::string>& args);

// Checks every output of the command line before anything is created: its directory
// exists, it is not a directory, an existing file is kept unless --force, no two outputs
// share a file. `-` is standard output for --wav and --export-module. Throws HostError.
void check_outputs(const Options& options);

std::string usage_text();

}  // namespace host
