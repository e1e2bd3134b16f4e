// SPDX-License-Identifier: GPL-2.0-or-later
// The icon renderer: that it stops at the right line on a bad drawing, and that the icons
// it writes show the drawing: sharp squares at whole multiples, area-averaged colours in
// between, transparent corners that stay transparent without darkening their neighbours.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string tool = STARWRITER_BINARY_DIR "/tools/icon/icon_render";

using Rgba = std::array<int, 4>;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    Rgba at(int x, int y) const {
        const auto i = static_cast<std::size_t>((y * width + x) * 4);
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

std::optional<Image> read_rgba_png(const fs::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.string().c_str())) return std::nullopt;
    png.format = PNG_FORMAT_RGBA;
    Image im;
    im.width = static_cast<int>(png.width);
    im.height = static_cast<int>(png.height);
    im.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, im.rgba.data(), 0, nullptr)) return std::nullopt;
    return im;
}

// 8 x 8: a transparent corner in a white top row; below, three black columns on the left,
// white on the right.
const std::string drawing =
    "; a test drawing\n"
    "size 8\n"
    "colour ~ none\n"
    "colour # #000000 ; black\n"
    "colour o #ffffff\n"
    "\n"
    "pixels\n"
    "~ooooooo\n"
    "###ooooo\n"
    "###ooooo\n"
    "###ooooo\n"
    "###ooooo\n"
    "###ooooo\n"
    "###ooooo\n"
    "###ooooo\n";

// The drawing with its line `line` (1-based) replaced.
std::string with_line(int line, const std::string& text) {
    std::string s = drawing;
    std::size_t at = 0;
    for (int i = 1; i < line; ++i) at = s.find('\n', at) + 1;
    return s.replace(at, s.find('\n', at) - at, text);
}

TEST(IconTool, RejectsBadDrawingsAtTheirLine) {
    struct Case {
        const char* what;
        std::string text;
        int line;  // 0: the file as a whole
        const char* message;
    };
    const Case cases[] = {
        {"row too narrow", with_line(10, "###oooo"), 10, "7 pixels wide, not 8"},
        {"pixel without a colour", with_line(11, "###oooxo"), 11, "pixel 'x' has no colour line"},
        {"bad colour value", with_line(5, "colour o #fffff"), 5, "wants #rrggbb or none"},
        {"colour named twice", with_line(5, "colour # #ffffff"), 5, "colour '#' is named twice"},
        {"size not a number", with_line(2, "size eight"), 2, "size wants a whole number"},
        {"size too small", with_line(2, "size 4"), 2, "size must be from 8 to 1024"},
        {"size too large", with_line(2, "size 99999999999"), 2, "size must be from 8 to 1024"},
        {"unknown line", with_line(6, "colours o #ffffff"), 6, "expected 'size N'"},
        {"too few rows", drawing.substr(0, drawing.rfind("###")), 7, "has 7 rows, not 8"},
        {"text after the drawing", drawing + "\n########\n", 17, "text after the drawing"},
        {"no pixels line", drawing.substr(0, drawing.find("pixels")), 0, "no 'pixels' line"},
        {"no size", with_line(2, ""), 7, "needs a 'size N' line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tool_runner::ScratchDir dir;
        const std::string in = dir.write("icon.txt", c.text).string();
        const auto r = tool_runner::run_tool(tool, {in, "-o", dir.path().string(), "16", "22", "32", "48", "256"});
        EXPECT_EQ(r.exit_code, 1);
        const std::string where = c.line > 0 ? in + ":" + std::to_string(c.line) + ": " : in + ": ";
        EXPECT_EQ(r.output.rfind(where, 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir / "32x32.png"));
        EXPECT_FALSE(fs::exists(dir / "icon.svg"));
    }
}

TEST(IconTool, IconsShowTheDrawingAtEverySize) {
    tool_runner::ScratchDir dir;
    const std::string in = dir.write("icon.txt", drawing).string();
    const auto r = tool_runner::run_tool(tool, {in, "-o", dir.path().string(), "16", "22", "32", "48", "256"});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const Rgba clear = {0, 0, 0, 0}, black = {0, 0, 0, 255}, white = {255, 255, 255, 255};
    struct Case {
        const char* what;
        int size, x, y;
        Rgba want;
    };
    const Case cases[] = {
        // Twice the drawing: every pixel a sharp 2 x 2 square.
        {"2x: the corner", 16, 1, 1, clear},
        {"2x: next to the corner", 16, 2, 0, white},
        {"2x: last black column", 16, 5, 5, black},
        {"2x: first white column", 16, 6, 5, white},
        {"32x: the drawing's pixel (2, 4) at its far corner", 256, 95, 159, black},
        // 22 px, 2.75 a pixel: output column 8 is a quarter black, three quarters white;
        // output pixel (2, 0) is three quarters corner, one quarter white.
        {"22 px: the edge between black and white", 22, 8, 10, {191, 191, 191, 255}},
        {"22 px: inside the corner", 22, 0, 0, clear},
        {"22 px: the corner's edge stays white", 22, 2, 0, {255, 255, 255, 64}},
        {"48 px: the black column", 48, 17, 30, black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path png = dir / (std::to_string(c.size) + "x" + std::to_string(c.size) + ".png");
        const auto im = read_rgba_png(png);
        ASSERT_TRUE(im) << png;
        EXPECT_EQ(im->width, c.size);
        EXPECT_EQ(im->height, c.size);
        EXPECT_EQ(im->at(c.x, c.y), c.want);
    }

    // The SVG: one rectangle per run of a colour, nothing where the drawing is transparent.
    const std::string svg = tool_runner::read_file(dir / "icon.svg");
    EXPECT_NE(svg.find("viewBox=\"0 0 8 8\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("<rect x=\"1\" y=\"0\" width=\"7\" height=\"1\" fill=\"#ffffff\"/>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<rect x=\"0\" y=\"7\" width=\"3\" height=\"1\" fill=\"#000000\"/>"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("<rect x=\"0\" y=\"0\""), std::string::npos) << svg;
}

}  // namespace
