// SPDX-License-Identifier: GPL-2.0-or-later
// end_screen: converts the block-art end screen (UTF-8 text) into the code-page-437 string
// that the intro hands to the DOS print service after it has switched back to text mode.
//
//   end_screen SCREEN.txt -o OUT.cpp
//
// The screen is printed from the top-left corner of the 80 x 25 text screen, so it must not
// scroll or wrap: at most 25 lines, none wider than 79 columns once tabs have been expanded
// to the console's 8-column stops. Its lines are joined with CR LF and the string ends with
// the '$' that stops the print service, so no other '$' may appear. A fault prints
// FILE:LINE: message and exits 1.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "asset_text.h"
#include "data/cp437.h"

namespace {

using asset_text::code_point_name;
using asset_text::Fault;

constexpr std::size_t max_lines = 25;
constexpr std::size_t max_width = 79;
constexpr std::size_t tab_stop = 8;

// Bytes that the DOS console acts on instead of showing their code-page-437 picture.
bool console_control(std::uint8_t b) { return b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D; }

struct Screen {
    std::string bytes;  // code page 437, lines joined with CR LF, without the '$'
    std::size_t lines = 0;
};

Screen convert(const std::string& path) {
    const auto read = asset_text::read_lines(path, asset_text::Trim::line_end);
    if (!read) throw Fault{path, 0, "cannot open the file"};
    const std::vector<asset_text::Line>& lines = *read;

    std::size_t first = 0;  // the header comment: the ';' lines at the top
    while (first < lines.size() && !lines[first].text.empty() && lines[first].text[0] == ';') ++first;
    if (first == lines.size())
        throw Fault{path, lines.empty() ? 1 : static_cast<int>(lines.size()), "no screen lines after the header"};

    Screen screen;
    for (std::size_t n = first; n < lines.size(); ++n) {
        const int line_number = lines[n].number;
        const std::size_t row = n - first;
        if (row == max_lines)
            throw Fault{path, line_number,
                        "screen line " + std::to_string(row + 1) + ": the text screen has only " +
                            std::to_string(max_lines) + " rows"};
        if (row > 0) screen.bytes += "\r\n";
        const std::string& s = lines[n].text;
        std::size_t column = 0;
        for (std::size_t i = 0; i < s.size();) {
            const std::string where = " at column " + std::to_string(column + 1);
            const std::size_t start = i;
            const auto c = asset_text::next_code_point(s, i);
            if (!c) throw Fault{path, line_number, "malformed UTF-8" + where};
            if (*c == U'\t') {
                screen.bytes += '\t';
                column = (column / tab_stop + 1) * tab_stop;
                continue;
            }
            if (*c == U'$') throw Fault{path, line_number, "'$'" + where + " would end the DOS print string early"};
            const auto b = cp437::from_unicode(*c);
            if (!b)
                throw Fault{
                    path, line_number,
                    code_point_name(*c) + " '" + s.substr(start, i - start) + "'" + where + " is not in code page 437"};
            if (console_control(*b))
                throw Fault{path, line_number,
                            code_point_name(*c) + where + " is code page 437 byte " + std::to_string(*b) +
                                ", which the DOS console takes as a control code"};
            screen.bytes += static_cast<char>(*b);
            ++column;
        }
        if (column > max_width)
            throw Fault{path, line_number,
                        "the line is " + std::to_string(column) +
                            " columns wide with tabs at 8-column stops; at most " + std::to_string(max_width) +
                            " fit without wrapping"};
        ++screen.lines;
    }
    return screen;
}

std::string char_literal(char c) {
    const auto b = static_cast<unsigned char>(c);
    char buf[8];
    if (c == '\r') return "'\\r'";
    if (c == '\n') return "'\\n'";
    if (c == '\t') return "'\\t'";
    if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
    if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
    std::snprintf(buf, sizeof buf, "'\\%03o'", b);
    return buf;
}

std::string generate(const Screen& screen, const std::string& path) {
    std::ostringstream out;
    out << asset_text::generated_header("end_screen", {path}) << "// " << screen.lines
        << " lines in code page 437, joined with CR LF, then '$'.\n"
        << "#include \"data/end_screen.h\"\n\n"
        << "namespace data {\n\n"
        << "const char end_screen[] = {";
    std::size_t on_line = 0;
    for (std::size_t i = 0; i < screen.bytes.size(); ++i) {
        const char c = screen.bytes[i];
        if (on_line == 0) out << "\n   ";
        out << ' ' << char_literal(c) << ',';
        // A new source line after each screen line and every 12 bytes keeps it readable.
        on_line = (c == '\n' || on_line == 11) ? 0 : on_line + 1;
    }
    out << "\n    '$',\n};\n\n"
        << "const std::uint16_t end_screen_length = " << screen.bytes.size() << ";\n\n"
        << "static_assert(sizeof end_screen == " << screen.bytes.size() + 1 << ");\n\n"
        << "}  // namespace data\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    return asset_text::run_tool(argc, argv, 1, "end_screen SCREEN.txt -o OUT.cpp",
                                [](const std::vector<std::string>& in, const std::string& out_path) {
                                    const Screen screen = convert(in[0]);
                                    if (screen.bytes.size() > 0xFFFF)
                                        throw Fault{in[0], 0, "the screen does not fit a 16-bit length"};
                                    asset_text::write_file(out_path, generate(screen, in[0]));
                                });
}
