// Reading the writer's text assets: lines of UTF-8 text, and the fault that stops the
// build at the line that caused it ("FILE:LINE: message" on stderr, exit code 1).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace writer_assets {

// Thrown by the readers; main() prints it and exits 1 before any output is written.
struct Fault {
    std::string file;
    int line = 0;  // 1-based; 0 when the fault belongs to the file as a whole
    std::string message;
};

[[noreturn]] inline void fail(const std::string& file, int line, std::string message) {
    throw Fault{file, line, std::move(message)};
}

// One line of an asset, trailing white space (and a CR of a DOS line end) removed.
struct TextLine {
    int number = 0;
    std::u32string text;
};

// Reads the whole file as UTF-8 lines; a byte sequence that is not UTF-8 is a fault.
std::vector<TextLine> read_lines(const std::string& path);

// How a character is named in messages: 'A', or U+00C4 outside printable ASCII.
std::string describe(char32_t c);

// UTF-8 of a single code point and of a string.
std::string utf8(char32_t c);
std::string utf8(const std::u32string& s);

}  // namespace writer_assets
