// SPDX-License-Identifier: GPL-2.0-or-later
// What the module tools share around their own work: a command line of one song text and
// options that take a value each, the song read and prepared, and every fault reported the
// same way (SONG:LINE: message for the song, FILE: message for a file, TOOL: message for
// anything else, each with exit code 1; a wrong command line is the usage line and 2).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "song.h"

namespace song {

// An option that takes a value: `--mod FILE`.
struct ToolOption {
    std::string_view name;
    std::string* value;  // empty unless given
    bool required = false;
};

// Reads the command line into `song_path` and `options`. False for anything else: no song
// or two of them, an option that is unknown, repeated, missing its value or required and
// not given.
bool read_command_line(int argc, const char* const* argv, const std::vector<ToolOption>& options,
                       std::string& song_path);

// A module tool's main(): its command line read, its song prepared and handed to `work`,
// and the exit code with the faults reported as above.
int run_song_tool(int argc, const char* const* argv, std::string_view tool, std::string_view usage,
                  const std::vector<ToolOption>& options,
                  const std::function<void(const std::string& song_path, Prepared& prepared)>& work);

}  // namespace song
