// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the writer script.
//
// The text file holds one line per screen line, pages opened by @page, pauses as
// "@pause N" and the end of the script as @end; the file's own header explains the format
// to whoever edits the text. What matters here: every text line is centred in 17 glyphs,
// the screen lines of a page are joined by code_new_line (one after every screen line but
// the page's last), and the pauses and the end code follow. The writer itself tests
// nothing, so everything it relies on is checked here, along with the shape of each page.
#include "writer_script.h"

#include "data/big_font.h"

#include <array>
#include <type_traits>

namespace writer_assets {

namespace {

struct PageShape {
    int bytes;
    int glyphs;
    int new_lines;
    int text_lines;
    int pauses;
    int end_code;
    bool starts_with_new_line;
};

// Our show's rhythm: six pages, each with its own number of lines, new lines and pauses.
// The shapes set how long each page types and how long it stays up, so a page may change
// its words but not its shape.
// clang-format off
constexpr std::array<PageShape, 6> page_shapes = {{
    //  bytes  glyphs  new lines  lines of text  pauses  end code  starts with new line
    {   114,   102,    7,         6,             4,      51,       true  },
    {   112,   102,    7,         6,             2,      51,       true  },
    {   129,   119,    7,         7,             2,      51,       true  },
    {   130,   119,    7,         7,             3,      51,       false },
    {   147,   136,    7,         8,             3,      51,       false },
    {   114,   102,    8,         6,             3,      53,       false },
}};
// clang-format on

constexpr int shape_sum(int PageShape::*field) {
    int s = 0;
    for (const PageShape& p : page_shapes) s += p.*field;
    return s;
}
constexpr int page_end_count() {
    int n = 0;
    for (const PageShape& p : page_shapes) n += p.end_code == code_page_end ? 1 : 0;
    return n;
}
// Each row adds up, keeps the writer's limits and ends the way its place asks.
constexpr bool shapes_add_up() {
    for (std::size_t i = 0; i < page_shapes.size(); ++i) {
        const PageShape& p = page_shapes[i];
        if (p.bytes != p.glyphs + p.new_lines + p.pauses + 1) return false;
        if (p.glyphs != glyphs_per_line * p.text_lines) return false;
        if (p.text_lines > lines_per_page) return false;
        const bool last = i + 1 == page_shapes.size();
        if (p.end_code != (last ? code_script_end : code_page_end)) return false;
    }
    return true;
}
using ScriptArray = std::remove_cvref_t<decltype(data::writer_script)>;
static_assert(shape_sum(&PageShape::bytes) == 746 &&
              shape_sum(&PageShape::bytes) == static_cast<int>(std::tuple_size_v<ScriptArray>));
static_assert(shape_sum(&PageShape::glyphs) == 680);
static_assert(shape_sum(&PageShape::new_lines) == 43);
static_assert(shape_sum(&PageShape::pauses) == 17);
static_assert(page_end_count() == 5);
static_assert(shapes_add_up());
static_assert(data::big_glyph_count == glyph_count && data::big_glyph_size == glyph_size);

std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// What differs between a page as written and its shape, or "" when nothing does.
std::string compare(const PageShape& got, int screen_lines, const PageShape& want) {
    std::string diff;
    auto add = [&diff](const std::string& part) { diff += (diff.empty() ? "" : ", ") + part; };
    auto count = [&add](int g, int w, const char* one, const char* many) {
        if (g != w) add(plural(g, one, many) + " (" + std::to_string(w) + " expected)");
    };
    count(got.text_lines, want.text_lines, "line of text", "lines of text");
    count(screen_lines, want.new_lines + 1, "screen line", "screen lines");
    count(got.pauses, want.pauses, "pause", "pauses");
    if (got.starts_with_new_line != want.starts_with_new_line)
        add(want.starts_with_new_line ? "it must begin with an empty line" : "it must begin with a line of text");
    if (got.end_code != want.end_code)
        add(want.end_code == code_script_end ? "it is the last page: end it with @end"
                                             : "it ends the script before the last page");
    // Glyphs and bytes follow from the above, as every line of text holds 17 glyphs.
    return diff;
}

bool is_digits(const std::u32string& s) {
    if (s.empty() || s.size() > 3) return false;
    for (char32_t c : s)
        if (c < U'0' || c > U'9') return false;
    return true;
}

}  // namespace

WriterScript read_writer_script(const std::string& path, const BigFont& font) {
    const std::vector<TextLine> lines = read_text_lines(path);
    WriterScript script;
    Page page;
    int page_line = 0;  // line of the current page's @page; 0 before the first
    int text_lines = 0;
    bool paused = false;
    bool ended = false;

    // Closes the current page with its end code and checks it against its shape.
    auto end_page = [&](std::uint8_t end_code) {
        const int number = static_cast<int>(script.pages.size()) + 1;
        page.end_code = end_code;
        for (std::size_t k = 0; k < page.lines.size(); ++k) {
            if (k > 0) page.bytes.push_back(code_new_line);
            for (char32_t c : page.lines[k].text) page.bytes.push_back(*font.index_of(c));
        }
        page.bytes.insert(page.bytes.end(), static_cast<std::size_t>(page.pauses), code_pause);
        page.bytes.push_back(end_code);

        const int new_lines = page.lines.empty() ? 0 : static_cast<int>(page.lines.size()) - 1;
        const PageShape got{static_cast<int>(page.bytes.size()),
                            text_lines * glyphs_per_line,
                            new_lines,
                            text_lines,
                            page.pauses,
                            end_code,
                            page.bytes.front() == code_new_line};
        const PageShape& want = page_shapes[static_cast<std::size_t>(number - 1)];
        const std::string diff = compare(got, static_cast<int>(page.lines.size()), want);
        if (!diff.empty())
            fail(path, page_line, "page " + std::to_string(number) + " is not in the show's shape: " + diff);
        script.bytes.insert(script.bytes.end(), page.bytes.begin(), page.bytes.end());
        script.pages.push_back(std::move(page));
        page = Page{};
        text_lines = 0;
        paused = false;
    };

    for (const TextLine& line : lines) {
        std::u32string text = line.text;
        text.erase(0, text.find_first_not_of(U" \t"));  // all blank: becomes empty
        if (!text.empty() && text[0] == U';') continue;
        // Empty lines outside a page, and after a page's pauses, only space the file out.
        if (text.empty() && (page_line == 0 || paused || ended)) continue;
        if (ended) fail(path, line.number, "nothing but comments may follow @end");

        if (text[0] == U'@') {
            const std::size_t space = text.find(U' ');
            const std::u32string word = text.substr(0, space);
            std::u32string arg = space == std::u32string::npos ? U"" : text.substr(space + 1);
            arg.erase(0, arg.find_first_not_of(U' '));
            if (word == U"@pause" && page_line != 0) {
                int n = 1;
                if (!arg.empty()) {
                    if (!is_digits(arg) || std::stoi(utf8(arg)) == 0)
                        fail(path, line.number, "@pause takes a count from 1 up, not \"" + utf8(arg) + "\"");
                    n = std::stoi(utf8(arg));
                }
                page.pauses += n;
                paused = true;
            } else if (word == U"@page" && arg.empty()) {
                if (page_line != 0) end_page(code_page_end);
                if (script.pages.size() == page_shapes.size())
                    fail(path, line.number,
                         "the show has " + std::to_string(page_shapes.size()) + " pages; this would be page " +
                             std::to_string(page_shapes.size() + 1));
                page_line = line.number;
            } else if (word == U"@end" && arg.empty() && page_line != 0) {
                end_page(code_script_end);
                ended = true;
            } else if (page_line == 0 && (word == U"@pause" || word == U"@end")) {
                fail(path, line.number, "the first page has not begun: start it with @page");
            } else {
                fail(path, line.number, "unknown marker \"" + utf8(text) + "\" (markers: @page, @pause N, @end)");
            }
            continue;
        }

        // A screen line, empty or with text.
        if (page_line == 0) fail(path, line.number, "text before the first page: start it with @page");
        const int page_number = static_cast<int>(script.pages.size()) + 1;
        if (paused) fail(path, line.number, "text after @pause: pauses hold the finished page, so they come last");
        ScreenLine screen;
        if (!text.empty()) {
            if (text.size() > static_cast<std::size_t>(glyphs_per_line))
                fail(path, line.number,
                     "the line has " + std::to_string(text.size()) + " characters; at most " +
                         std::to_string(glyphs_per_line) + " fit on the screen");
            for (std::size_t k = 0; k < text.size(); ++k)
                if (!font.index_of(text[k]))
                    fail(path, line.number,
                         "character " + describe(text[k]) + " in column " + std::to_string(k + 1) +
                             " is not in the big font");
            ++text_lines;
            if (text_lines > lines_per_page)
                fail(path, line.number,
                     "page " + std::to_string(page_number) + " has more than " + std::to_string(lines_per_page) +
                         " lines of text");
            if (page.lines.size() >= static_cast<std::size_t>(lines_per_page))
                fail(path, line.number,
                     "text on screen line " + std::to_string(page.lines.size() + 1) + " of page " +
                         std::to_string(page_number) + ": only " + std::to_string(lines_per_page) +
                         " lines fit on the screen");
            const std::size_t left = (static_cast<std::size_t>(glyphs_per_line) - text.size()) / 2;
            screen.text = std::u32string(left, U' ') + text;
            screen.text.resize(static_cast<std::size_t>(glyphs_per_line), U' ');
        }
        page.lines.push_back(std::move(screen));
    }
    if (!ended) fail(path, lines.empty() ? 1 : lines.back().number, "the script does not end with @end");

    // What the writer relies on, checked once more on the finished bytes.
    for (std::size_t k = 0; k < script.bytes.size(); ++k) {
        const std::uint8_t b = script.bytes[k];
        const bool glyph = b < glyph_count;
        const bool code = b >= code_new_line && b <= code_script_end;
        const bool last = k + 1 == script.bytes.size();
        if (!(glyph || code) || (b == code_script_end) != last)
            fail(path, 0, "internal fault: byte " + std::to_string(k) + " is " + std::to_string(b));
    }
    return script;
}

}  // namespace writer_assets
