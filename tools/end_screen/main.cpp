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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cp437.h"

namespace {

constexpr std::size_t max_lines = 25;
constexpr std::size_t max_width = 79;
constexpr std::size_t tab_stop = 8;

struct Fault {
    std::string file;
    int line;
    std::string message;
};

// Decodes the UTF-8 sequence at s[i], moving i past it; nullopt for a malformed sequence.
std::optional<char32_t> next_code_point(const std::string& s, std::size_t& i) {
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

std::string code_point_name(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// Bytes that the DOS console acts on instead of showing their code-page-437 picture.
bool console_control(std::uint8_t b) {
    return b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D;
}

struct Screen {
    std::string bytes;  // code page 437, lines joined with CR LF, without the '$'
    std::size_t lines = 0;
};

Screen convert(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Fault{path, 0, "cannot open the file"};
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < file.size();) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }

    std::size_t first = 0;  // the header comment: the ';' lines at the top
    while (first < lines.size() && !lines[first].empty() && lines[first][0] == ';') ++first;
    if (first == lines.size())
        throw Fault{path, lines.empty() ? 1 : static_cast<int>(lines.size()),
                    "no screen lines after the header"};

    Screen screen;
    for (std::size_t n = first; n < lines.size(); ++n) {
        const int line_number = static_cast<int>(n + 1);
        const std::size_t row = n - first;
        if (row == max_lines)
            throw Fault{path, line_number,
                        "screen line " + std::to_string(row + 1) + ": the text screen has only " +
                            std::to_string(max_lines) + " rows"};
        if (row > 0) screen.bytes += "\r\n";
        const std::string& s = lines[n];
        std::size_t column = 0;
        for (std::size_t i = 0; i < s.size();) {
            const std::string where = " at column " + std::to_string(column + 1);
            const std::size_t start = i;
            const auto c = next_code_point(s, i);
            if (!c) throw Fault{path, line_number, "malformed UTF-8" + where};
            if (*c == U'\t') {
                screen.bytes += '\t';
                column = (column / tab_stop + 1) * tab_stop;
                continue;
            }
            if (*c == U'$')
                throw Fault{path, line_number,
                            "'$'" + where + " would end the DOS print string early"};
            const auto b = cp437::from_unicode(*c);
            if (!b)
                throw Fault{path, line_number,
                            code_point_name(*c) + " '" + s.substr(start, i - start) + "'" +
                                where + " is not in code page 437"};
            if (console_control(*b))
                throw Fault{path, line_number,
                            code_point_name(*c) + where +
                                " is code page 437 byte " + std::to_string(*b) +
                                ", which the DOS console takes as a control code"};
            screen.bytes += static_cast<char>(*b);
            ++column;
        }
        if (column > max_width)
            throw Fault{path, line_number,
                        "the line is " + std::to_string(column) +
                            " columns wide with tabs at 8-column stops; at most " +
                            std::to_string(max_width) + " fit without wrapping"};
        ++screen.lines;
    }
    return screen;
}

// "assets/end_screen.txt" rather than the build machine's absolute path.
std::string short_name(const std::string& path) {
    const std::filesystem::path p(path);
    const auto parent = p.parent_path().filename();
    return parent.empty() ? p.filename().string() : (parent / p.filename()).generic_string();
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
    out << "// Generated by tools/end_screen from " << short_name(path) << ".\n"
        << "// Do not edit: change the asset and rebuild.\n"
        << "// " << screen.lines << " lines in code page 437, joined with CR LF, then '$'.\n"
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
    if (argc != 4 || std::string(argv[2]) != "-o") {
        std::cerr << "usage: end_screen SCREEN.txt -o OUT.cpp\n";
        return 2;
    }
    const std::string in_path = argv[1], out_path = argv[3];
    try {
        const Screen screen = convert(in_path);
        if (screen.bytes.size() > 0xFFFF)
            throw Fault{in_path, 0, "the screen does not fit a 16-bit length"};
        const std::string code = generate(screen, in_path);
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out << code;
        if (!out.flush()) throw Fault{out_path, 0, "cannot write the file"};
    } catch (const Fault& f) {
        std::cerr << f.file;
        if (f.line > 0) std::cerr << ':' << f.line;
        std::cerr << ": " << f.message << '\n';
        return 1;
    }
    return 0;
}
