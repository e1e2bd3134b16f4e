// SPDX-License-Identifier: GPL-2.0-or-later
// The module tools' command line and fault reporting (see song_tool.h).
#include "song_tool.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "asset_text.h"

namespace song {

// Turns the arguments into a song path and option values, then runs a tool's work on the prepared
// song and converts the outcome into an exit code. Option values go straight into the caller's
// strings through the ToolOption pointers, before the song is read, so they are set by the time
// work runs. Values already stored stay there when a later argument fails.
bool read_command_line(int argc, const char* const* argv, const std::vector<ToolOption>& options,
                       std::string& song_path) {
    song_path.clear();
    std::vector<bool> given(options.size(), false);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto option =
            std::find_if(options.begin(), options.end(), [&](const ToolOption& o) { return o.name == arg; });
        if (option != options.end()) {
            const auto index = static_cast<std::size_t>(option - options.begin());
            // Checked before the ++i below, which could otherwise step past the last argument. The
            // value itself is taken as it stands: "--mod -x" stores "-x".
            if (given[index] || i + 1 >= argc) return false;
            given[index] = true;
            *option->value = argv[++i];
        } else if (song_path.empty() && !arg.empty() && arg[0] != '-') {
            // An empty path also means that no song has been seen yet, so an empty argument must
            // not be accepted as one.
            song_path = arg;
        } else {
            return false;
        }
    }
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].required && !given[i]) return false;
    return !song_path.empty();
}

int run_song_tool(int argc, const char* const* argv, std::string_view tool, std::string_view usage,
                  const std::vector<ToolOption>& options,
                  const std::function<void(const std::string& song_path, Prepared& prepared)>& work) {
    std::string song_path;
    if (!read_command_line(argc, argv, options, song_path)) {
        std::cerr << "usage: " << usage << '\n';
        return 2;
    }
    const auto lines = asset_text::read_lines(song_path, asset_text::Trim::line_end);
    if (!lines) return asset_text::report({song_path, 0, "cannot open the file"});
    try {
        Prepared prepared = prepare(*lines);
        // Runs inside the try, so a Fault thrown by work is reported like one from prepare.
        work(song_path, prepared);
    } catch (const Fault& f) {
        // Always with its line, even the 0 of an empty song.
        std::cerr << song_path << ':' << f.line << ": " << f.what() << '\n';
        return 1;
    } catch (const asset_text::Fault& f) {
        return asset_text::report(f);
    } catch (const std::exception& e) {
        std::cerr << tool << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace song
