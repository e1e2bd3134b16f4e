// SPDX-License-Identifier: GPL-2.0-or-later
// What every asset compiler in tools/ needs around its own format: the fault that stops the
// build at the line that caused it ("FILE:LINE: message" on stderr, exit code 1), the asset
// read as numbered lines, UTF-8 both ways, the generated file written out, and the command
// line of a tool that reads its inputs and writes one file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/utf8.h"

namespace asset_text {

// --- faults ----------------------------------------------------------------------------

// Thrown by a tool's readers and checks; main() reports it and exits 1, and nothing is
// written.
struct Fault {
    std::string file;
    int line = 0;  // 1-based; 0 when the fault belongs to the file as a whole
    std::string message;
};

[[noreturn]] inline void fail(const std::string& file, int line, std::string message) {
    throw Fault{file, line, std::move(message)};
}

// Prints "FILE:LINE: message" ("FILE: message" for line 0) on stderr and returns 1, the
// exit code that fails the build. The message goes out whole, whatever bytes it quotes.
inline int report(const Fault& f) {
    std::cerr << f.file;
    if (f.line > 0) std::cerr << ':' << f.line;
    std::cerr << ": " << f.message << '\n';
    return 1;
}

// main() of a tool run as `TOOL INPUT... -o OUTPUT` with `inputs` inputs: `work(inputs,
// output)`, a fault reported as above. Any other command line prints "usage: " `usage` and
// exits 2, before anything is read.
template <class Work>
int run_tool(int argc, const char* const* argv, std::size_t inputs, std::string_view usage, Work&& work) {
    if (argc < 0 || static_cast<std::size_t>(argc) != inputs + 3 || std::string_view(argv[inputs + 1]) != "-o") {
        std::cerr << "usage: " << usage << '\n';
        return 2;
    }
    const std::vector<std::string> in(argv + 1, argv + 1 + inputs);
    try {
        work(in, std::string(argv[inputs + 2]));
    } catch (const Fault& f) {
        return report(f);
    }
    return 0;
}

// --- UTF-8 -----------------------------------------------------------------------------

inline void append_utf8(std::string& s, char32_t c) {
    char bytes[4];
    s.append(bytes, static_cast<std::size_t>(data::utf8_encode(c, bytes)));
}

inline std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

inline std::string utf8(std::u32string_view text) {
    std::string s;
    for (char32_t c : text) append_utf8(s, c);
    return s;
}

// Decodes the UTF-8 sequence at s[i] (i < s.size()), moving i past it; nullopt for a
// sequence that is not UTF-8, overlong forms and surrogates included.
inline std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80) return lead;
    int more = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        c = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        c = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        c = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    for (int k = 0; k < more; ++k) {
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3Fu);
        ++i;
    }
    constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < smallest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return c;
}

// A whole line decoded; nullopt if any of it is not UTF-8.
inline std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = next_code_point(s, i);
        if (!c) return std::nullopt;
        out.push_back(*c);
    }
    return out;
}

// How a code point is named in messages: U+00C4.
inline std::string code_point_name(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// How a character is named in messages: 'A', or U+00C4 outside printable ASCII.
inline std::string describe(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return "'" + utf8(c) + "'";
    return code_point_name(c);
}

// --- reading an asset ------------------------------------------------------------------

// One line of an asset as it stands in the file, in bytes.
struct Line {
    int number = 0;  // 1-based
    std::string text;
};

// What is cut from the end of each line: only the CR of a DOS line end, or all trailing
// blanks (spaces, tabs and that CR).
enum class Trim { line_end, blanks };

// The file's lines, split at LF; nullopt if it cannot be opened, with errno saying why.
inline std::optional<std::vector<Line>> read_lines(const std::string& path, Trim trim) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<Line> lines;
    std::string s;
    int number = 0;
    while (std::getline(in, s)) {
        if (trim == Trim::blanks) {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
        } else if (!s.empty() && s.back() == '\r') {
            s.pop_back();
        }
        lines.push_back({++number, std::move(s)});
        s.clear();
    }
    return lines;
}

// One line of an asset decoded, trailing blanks removed.
struct TextLine {
    int number = 0;
    std::u32string text;
};

// Reads the whole file as UTF-8 lines; a file that cannot be opened and a line that is not
// UTF-8 are faults.
inline std::vector<TextLine> read_text_lines(const std::string& path) {
    const auto raw = read_lines(path, Trim::blanks);
    if (!raw) fail(path, 0, std::string("cannot open: ") + std::strerror(errno));
    std::vector<TextLine> lines;
    for (const Line& line : *raw) {
        auto text = decode_utf8(line.text);
        if (!text) fail(path, line.number, "the line is not valid UTF-8");
        lines.push_back({line.number, std::move(*text)});
    }
    return lines;
}

// --- writing the generated file --------------------------------------------------------

// "assets/song.txt" rather than the build machine's absolute path, for the generated
// file's header.
inline std::string short_name(const std::string& path) {
    const std::filesystem::path p(path);
    const auto parent = p.parent_path().filename();
    return parent.empty() ? p.filename().string() : (parent / p.filename()).generic_string();
}

// The first lines of a generated file: the tool that wrote it, from which assets (as
// short_name gives them), and not to edit it.
inline std::string generated_header(std::string_view tool, const std::vector<std::string>& inputs) {
    std::string s = "// Generated by tools/" + std::string(tool) + " from ";
    for (std::size_t i = 0; i < inputs.size(); ++i)
        s += (i == 0 ? "" : i + 1 == inputs.size() ? " and " : ", ") + short_name(inputs[i]);
    s += inputs.size() == 1 ? ".\n// Do not edit: change the asset and rebuild.\n"
                            : ".\n// Do not edit: change the assets and rebuild.\n";
    return s;
}

// Writes the whole file; a failed write is a fault of that file.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) fail(path, 0, "cannot write the file");
}

}  // namespace asset_text
