// SPDX-License-Identifier: GPL-2.0-or-later
// The writer script: pages of text in assets/writer_script.txt, compiled into the byte
// string of glyph indices and control codes that the text writer types.
#pragma once

#include "big_font.h"
#include "data/big_font.h"

#include <cstdint>
#include <string>
#include <vector>

namespace writer_assets {

using data::code_new_line;
using data::code_page_end;
using data::code_pause;
using data::code_script_end;

inline constexpr int glyphs_per_line = 17;  // left columns 8, 26, ..., 296
inline constexpr int lines_per_page = 8;    // top rows 0, 19, ..., 133

struct ScreenLine {
    std::u32string text;  // as padded to 17 characters; empty for an empty line
};

struct Page {
    std::vector<ScreenLine> lines;
    int pauses = 0;
    std::uint8_t end_code = code_page_end;
    std::vector<std::uint8_t> bytes;  // the page as the writer reads it
};

struct WriterScript {
    std::vector<Page> pages;
    std::vector<std::uint8_t> bytes;  // all pages in order
};

// Reads the script, maps its text through the font and checks every limit of the writer
// and the show's page shapes; any fault throws a Fault with its line.
WriterScript read_writer_script(const std::string& path, const BigFont& font);

}  // namespace writer_assets
