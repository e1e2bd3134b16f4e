// SPDX-License-Identifier: GPL-2.0-or-later
// writer_assets: builds the text writer's big font and writer script.
//
// Reads the ASCII-art font (assets/big_font.txt) and the text of the pages
// (assets/writer_script.txt), shades the glyphs, turns the text into glyph indices and
// control codes, checks every limit the writer relies on and writes data::big_font and
// data::writer_script as a C++ source file. Any fault prints "FILE:LINE: message" to
// stderr and exits 1, and nothing is written.
//
// Usage: writer_assets BIG_FONT_TXT WRITER_SCRIPT_TXT -o OUTPUT_CPP

#include "asset_text.h"
#include "big_font.h"
#include "writer_script.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace writer_assets;

std::string quoted(const std::u32string& s) { return "\"" + utf8(s) + "\""; }

void put_bytes(std::ostringstream& out, const std::uint8_t* bytes, std::size_t n) {
    out << "   ";
    for (std::size_t i = 0; i < n; ++i) out << ' ' << static_cast<int>(bytes[i]) << ',';
    out << '\n';
}

std::string generate(const std::string& font_path, const BigFont& font, const std::string& script_path,
                     const WriterScript& script) {
    std::ostringstream out;
    out << asset_text::generated_header("writer_assets", {font_path, script_path}) << "#include \"data/big_font.h\"\n\n"
        << "namespace data {\n\n"
        << "// " << glyph_count << " glyphs of " << glyph_size << " x " << glyph_size
        << " palette indices, one row of the cell per line.\n"
        << "const std::array<std::uint8_t, big_glyph_count * big_glyph_bytes> big_font = {\n";
    for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
        out << "    // " << g << ": [" << utf8(font.glyphs[g].character) << "]\n";
        for (int y = 0; y < glyph_size; ++y)
            put_bytes(out, font.glyphs[g].pixels.data() + y * glyph_size, static_cast<std::size_t>(glyph_size));
    }
    out << "};\n\n"
        << "// " << script.pages.size()
        << " pages of glyph indices and control codes: 50 new "
           "line, 51 page end, 52 pause, 53 script end.\n"
        << "const std::array<std::uint8_t, " << script.bytes.size() << "> writer_script = {\n";
    for (std::size_t p = 0; p < script.pages.size(); ++p) {
        const Page& page = script.pages[p];
        out << "    // page " << p + 1 << "\n";
        const std::uint8_t* b = page.bytes.data();
        for (std::size_t k = 0; k < page.lines.size(); ++k) {
            const std::size_t n = page.lines[k].text.size() + (k + 1 < page.lines.size() ? 1 : 0);
            if (!page.lines[k].text.empty()) out << "    // " << quoted(page.lines[k].text) << "\n";
            if (n > 0) put_bytes(out, b, n);
            b += n;
        }
        put_bytes(out, b, static_cast<std::size_t>(page.pauses) + 1);
    }
    out << "};\n\n}  // namespace data\n";
    return out.str();
}

void write_file(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary);
        f << text;
        if (!f.flush()) fail(path, 0, "cannot write the output");
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) fail(path, 0, "cannot write the output: " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
    return asset_text::run_tool(argc, argv, 2, "writer_assets BIG_FONT_TXT WRITER_SCRIPT_TXT -o OUTPUT_CPP",
                                [](const std::vector<std::string>& in, const std::string& out_path) {
                                    const BigFont font = read_big_font(in[0]);
                                    const WriterScript script = read_writer_script(in[1], font);
                                    write_file(out_path, generate(in[0], font, in[1], script));
                                });
}
