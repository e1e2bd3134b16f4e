// SPDX-License-Identifier: GPL-2.0-or-later
// The program's icon: reads the pixel-art drawing in assets/icon.txt and writes the PNG
// sizes a desktop's icon theme asks for and a scalable SVG.
//   icon_render assets/icon.txt -o DIR SIZE...   writes DIR/SIZExSIZE.png for each SIZE
//                                                 and DIR/icon.svg
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asset_text.h"

namespace {

using asset_text::fail;
using asset_text::Fault;

// Parses a text drawing into a square grid of RGBA pixels, then renders that one grid once for
// each requested pixel size and once as vector rectangles. The drawing is checked completely
// before any output is opened, so the rendering code can rely on a full grid and on alpha being
// either 0 or 255. Bad input and failed writes are thrown as faults, which main turns into a
// message and an exit code.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Drawing {
    int size = 0;
    std::vector<Rgba> pixels;  // size x size, top row first
};

// Cuts spaces and tabs from both ends; a string of blanks alone comes back empty. CR is not
// handled here because read_lines has already cut it from the line's end.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Returns 0 to 15, or -1 for any other character, which the colour parser uses to reject the
// value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works in two phases that share the index i: setting lines up to 'pixels', then exactly size rows
// taken literally. Size and colour lines may come in any order, but all must stand before
// 'pixels'.
Drawing read_drawing(const std::string& path) {
    const auto lines = asset_text::read_lines(path, asset_text::Trim::blanks);
    if (!lines) fail(path, 0, std::string("cannot open: ") + std::strerror(errno));
    Drawing d;
    std::map<char, Rgba> legend;
    std::size_t i = 0;
    for (; i < lines->size(); ++i) {
        const auto& [number, raw] = (*lines)[i];
        // A ';' starts a comment, except as the character a colour line names.
        std::string text = raw;
        // Index 7 holds the colour's character, so the search starts just after it: in "colour ;
        // #000000 ; edge" the first ';' is the key and the second starts the comment.
        const std::size_t comment_from = text.rfind("colour ", 0) == 0 ? 8 : 0;
        if (const auto semi = text.find(';', comment_from); semi != std::string::npos) text.erase(semi);
        text = trimmed(text);
        if (text.empty()) continue;
        // Leaves i on the 'pixels' line, so the rows start at i + 1.
        if (text == "pixels") break;
        if (text.rfind("size ", 0) == 0) {
            const std::string v = trimmed(text.substr(5));
            int n = 0;
            for (char c : v) {
                if (c < '0' || c > '9') fail(path, number, "size wants a whole number, not '" + v + "'");
                // Capping after each digit keeps n * 10 from overflowing however long the number
                // is, while the result still fails the range check below.
                n = std::min(n * 10 + (c - '0'), 100000);  // anything that large is out of range
            }
            if (n < 8 || n > 1024) fail(path, number, "size must be from 8 to 1024, not '" + v + "'");
            d.size = n;
        } else if (text.rfind("colour ", 0) == 0 && text.size() >= 9 && text[8] == ' ') {
            const char key = text[7];
            // Blanks must not be keys: trailing ones are cut from every line, which would shorten
            // a row that ended in them.
            if (static_cast<unsigned char>(key) < 0x21 || static_cast<unsigned char>(key) > 0x7E)
                fail(path, number, "a colour is named by one printable ASCII character");
            if (legend.count(key)) fail(path, number, std::string("colour '") + key + "' is named twice");
            const std::string v = trimmed(text.substr(9));
            Rgba c;
            // All four channels are zero, so 'none' is fully transparent; a #rrggbb colour gets
            // alpha 255.
            if (v == "none") {
                c = Rgba{};
            } else {
                int digits[6] = {};
                bool ok = v.size() == 7 && v[0] == '#';
                // The length test comes first and stops the loop when it fails, so v is not
                // indexed past its end. The loop also stops at the first character that is not a
                // hex digit.
                for (int k = 0; ok && k < 6; ++k) ok = (digits[k] = hex_digit(v[1 + static_cast<std::size_t>(k)])) >= 0;
                if (!ok)
                    fail(path, number, "colour '" + std::string(1, key) + "' wants #rrggbb or none, not '" + v + "'");
                // Two hex digits make one channel: #1e90ff gives 1 * 16 + 14 = 30, 9 * 16 + 0 =
                // 144 and 255.
                c = {static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
                     static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
                     static_cast<std::uint8_t>(digits[4] * 16 + digits[5]), 255};
            }
            legend[key] = c;
        } else {
            fail(path, number, "expected 'size N', 'colour C VALUE' or 'pixels', not '" + text + "'");
        }
    }
    if (i == lines->size()) fail(path, 0, "no 'pixels' line: the drawing is missing");
    const int pixels_line = (*lines)[i].number;
    // Zero can only mean that no size line was seen, since accepted sizes start at 8.
    if (d.size == 0) fail(path, pixels_line, "the drawing needs a 'size N' line before it");
    const auto n = static_cast<std::size_t>(d.size);
    if (lines->size() - i - 1 < n)
        fail(path, pixels_line,
             "the drawing has " + std::to_string(lines->size() - i - 1) + " rows, not " + std::to_string(d.size));
    for (std::size_t row = 0; row < n; ++row) {
        // Rows are not stripped of comments or leading blanks, so a ';' here is a pixel and needs
        // a colour line like any other character.
        const auto& [number, text] = (*lines)[i + 1 + row];
        if (text.size() != n)
            fail(path, number,
                 "a row is " + std::to_string(text.size()) + " pixels wide, not " + std::to_string(d.size));
        for (char c : text) {
            const auto it = legend.find(c);
            if (it == legend.end()) fail(path, number, std::string("pixel '") + c + "' has no colour line");
            d.pixels.push_back(it->second);
        }
    }
    // Only blank lines may follow the last row; even a ';' comment counts as text here.
    for (std::size_t k = i + 1 + n; k < lines->size(); ++k)
        if (!trimmed((*lines)[k].text).empty())
            fail(path, (*lines)[k].number, "text after the drawing's " + std::to_string(d.size) + " rows");
    return d;
}

// The drawing at `out` x `out` pixels: each output pixel is the area-weighted average of
// the source pixels it covers (colours weighted by their opacity, so transparent corners
// do not darken the edge). Where `out` is a multiple of the drawing this is nearest
// neighbour, every pixel art square kept sharp.
std::vector<Rgba> resample(const Drawing& d, int out) {
    const int n = d.size;
    std::vector<Rgba> px(static_cast<std::size_t>(out) * static_cast<std::size_t>(out));
    // In units of 1 / (n * out): source pixel i spans [i * out, (i + 1) * out), output pixel
    // o spans [o * n, (o + 1) * n).
    auto overlap = [&](int o, int i) {
        // With an 8-pixel drawing and out = 12, output pixel 1 spans [8, 16) and source pixels 0
        // and 1 span [0, 12) and [12, 24), so each overlaps it by 4.
        const int lo = std::max(o * n, i * out), hi = std::min((o + 1) * n, (i + 1) * out);
        return hi > lo ? std::int64_t{hi - lo} : std::int64_t{0};
    };
    for (int oy = 0; oy < out; ++oy) {
        for (int ox = 0; ox < out; ++ox) {
            std::int64_t r = 0, g = 0, b = 0, a = 0;
            // Starts at the source row containing the output pixel's top edge and stops at the
            // first one beginning at or past its bottom edge, so only overlapping rows are
            // visited.
            for (int sy = oy * n / out; sy < n && sy * out < (oy + 1) * n; ++sy) {
                const std::int64_t wy = overlap(oy, sy);
                for (int sx = ox * n / out; sx < n && sx * out < (ox + 1) * n; ++sx) {
                    const std::int64_t w = wy * overlap(ox, sx);
                    const Rgba& s = d.pixels[static_cast<std::size_t>(sy * n + sx)];
                    // Colour is summed multiplied by alpha and later divided by the alpha sum, so
                    // transparent pixels add nothing to it. The sums are 64-bit because area times
                    // 255 times 255 outgrows 32 bits.
                    r += w * s.r * s.a;
                    g += w * s.g * s.a;
                    b += w * s.b * s.a;
                    a += w * s.a;
                }
            }
            const std::int64_t total = std::int64_t{n} * n;  // the output pixel's area
            Rgba& p = px[static_cast<std::size_t>(oy * out + ox)];
            // A wholly transparent pixel keeps its zero channels, which also avoids dividing by
            // zero. Adding half the divisor rounds to nearest.
            if (a > 0) {
                p.r = static_cast<std::uint8_t>((r + a / 2) / a);
                p.g = static_cast<std::uint8_t>((g + a / 2) / a);
                p.b = static_cast<std::uint8_t>((b + a / 2) / a);
            }
            p.a = static_cast<std::uint8_t>((a + total / 2) / total);
        }
    }
    return px;
}

void write_png(const std::string& path, int size, const std::vector<Rgba>& px) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail(path, 0, std::string("cannot create: ") + std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // With no error handlers given, libpng reports an error by jumping back to this setjmp, which
    // then returns nonzero. The pointers and f are set before it and not changed until writing is
    // done, so the cleanup can use them after the jump. The partial file is removed before the
    // fault is thrown.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        std::remove(path.c_str());
        fail(path, 0, "cannot write the PNG");
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rgba is four bytes in the order r, g, b, a, the layout of an 8-bit RGBA row, so rows are
    // passed without conversion.
    for (int y = 0; y < size; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&px[static_cast<std::size_t>(y * size)]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at this point, so a failed close counts as a failed
    // write.
    if (std::fclose(f) != 0) fail(path, 0, "cannot write the PNG");
}

// One square per pixel, neighbours of one colour in a row merged into one rectangle.
std::string svg(const Drawing& d) {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The viewBox makes one drawing pixel one unit, so the rectangles use grid coordinates
    // directly whatever size the image is shown at.
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 " +
         std::to_string(d.size) + " " + std::to_string(d.size) + "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < d.size; ++y) {
        for (int x = 0; x < d.size;) {
            const Rgba c = d.pixels[static_cast<std::size_t>(y * d.size + x)];
            int run = 1;
            while (x + run < d.size) {
                const Rgba& n = d.pixels[static_cast<std::size_t>(y * d.size + x + run)];
                if (n.r != c.r || n.g != c.g || n.b != c.b || n.a != c.a) break;
                ++run;
            }
            // Transparent runs produce no rectangle but still advance x. The others are opaque, so
            // the fill needs no opacity.
            if (c.a != 0) {
                // Exactly room for '#', six hex digits and the terminating zero.
                char colour[8];
                std::snprintf(colour, sizeof colour, "#%02x%02x%02x", c.r, c.g, c.b);
                s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                     std::to_string(run) + "\" height=\"1\" fill=\"" + colour + "\"/>\n";
            }
            x += run;
        }
    }
    s += "</svg>\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = argc >= 5 && std::string(argv[2]) == "-o";
    std::vector<int> sizes_px;
    for (int i = 4; ok && i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // Comparing with the number printed back rejects what atoi tolerates, such as "16px",
        // "+16" or "016".
        ok = size >= 1 && size <= 4096 && std::to_string(size) == argv[i];
        sizes_px.push_back(size);
    }
    if (!ok) {
        std::fprintf(stderr, "usage: icon_render ICON.txt -o DIR SIZE...\n");
        return 2;
    }
    try {
        // Comes before any output is opened, so a faulty drawing leaves existing icons untouched.
        // DIR must already exist, as nothing here creates it.
        const Drawing d = read_drawing(argv[1]);
        const std::string dir = argv[3];
        for (int size : sizes_px)
            write_png(dir + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png", size, resample(d, size));
        asset_text::write_file(dir + "/icon.svg", svg(d));
    } catch (const Fault& f) {
        return asset_text::report(f);
    }
    return 0;
}
