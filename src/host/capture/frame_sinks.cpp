// SPDX-License-Identifier: GPL-2.0-or-later
// Frame dumps and the trace.
#include "host/capture/frame_sinks.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/capture/png_writer.h"
#include "host/errors.h"
#include "host/screen/text_render.h"
#include "machine/pc.h"
#include "sound/player.h"

namespace host {

namespace {

// 32-bit FNV-1a: each byte is XORed in before the multiply, so order counts as well as content.
// The product wraps modulo 2^32 by unsigned arithmetic, and empty input returns the starting
// value.
std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Packs three consecutive DAC bytes into one number, the first highest, so %06X prints them in
// table order: n = 56 reads bytes 168, 169 and 170.
std::uint32_t dac_colour(int n) {
    const auto& d = machine::pc.dac.rgb;
    const auto i = static_cast<std::size_t>(3 * n);
    return static_cast<std::uint32_t>(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);
}

}  // namespace

FrameSinks::FrameSinks(const Options& options) {
    if (options.dump_frames) {
        namespace fs = std::filesystem;
        dump_dir_ = *options.dump_frames;
        std::error_code ec;
        // With an error code, exists() returns false on failure instead of throwing, so a path
        // that can't be examined goes on to create_directories, which reports the reason.
        if (fs::exists(dump_dir_, ec) && !fs::is_directory(dump_dir_, ec))
            throw HostError("--dump-frames: " + dump_dir_ + " exists and is not a directory");
        fs::create_directories(dump_dir_, ec);
        if (ec) throw HostError("--dump-frames: cannot create " + dump_dir_ + ": " + ec.message());
    }
    if (options.trace)
        trace_ = std::make_unique<OutputFile>(
            *options.trace, options.force ? Existing::replace_regular : Existing::refuse, "--trace", false);
}

// A trace is kept only if finish() ran first.
FrameSinks::~FrameSinks() { abandon(); }

void FrameSinks::on_retrace(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    const bool graphics = pc.video_mode == machine::mode_13h;
    if (!dump_dir_.empty()) {
        // Each file is written under a temporary name and renamed into place, the text
        // screen before the picture: whoever watches the directory never reads half a file.
        char name[32];
        // Zero padding makes names sort in frame order up to 999999; a larger number just gets
        // wider, at most 10 digits, which still fits.
        std::snprintf(name, sizeof name, "%06" PRIu32, frame);
        const std::string base = dump_dir_ + "/" + name;
        if (!graphics) {
            OutputFile txt(base + ".txt", Existing::replace);
            txt.write(pc.text.cells.data(), pc.text.cells.size());
            txt.commit();
        }
        capture_screen(frame, picture_);
        write_indexed_png(base + ".png", picture_.width, picture_.height, picture_.pixels.data(), picture_.palette,
                          Existing::replace);
    }
    if (trace_) {
        // In graphics mode only the 64,000 shown bytes are hashed, so the stars' black writes at
        // offset 65535 stay out of it.
        const std::uint32_t screen =
            graphics ? fnv1a(pc.vga.data(), 64000) : fnv1a(pc.text.cells.data(), pc.text.cells.size());
        char line[160];
        // The DAC has its own hash because a fade changes colours without touching a pixel. Colour
        // 56 is the first text colour, so it follows the writer's fade_level.
        const int n = std::snprintf(line, sizeof line,
                                    "%06" PRIu32 " mode=%02X screen=%08" PRIX32 " dac=%08" PRIX32 " c56=%06" PRIX32
                                    " c51..55=%06" PRIX32 ",%06" PRIX32 ",%06" PRIX32 ",%06" PRIX32 ",%06" PRIX32
                                    " vu3=%u vol=%u\n",
                                    frame, pc.video_mode, screen, fnv1a(pc.dac.rgb.data(), pc.dac.rgb.size()),
                                    dac_colour(56), dac_colour(51), dac_colour(52), dac_colour(53), dac_colour(54),
                                    dac_colour(55), unsigned{sound::vu_level[2]}, unsigned{sound::master_volume});
        // snprintf returns the length it wanted, not what it stored, so a cut line is written as
        // the 159 characters that fit.
        trace_->write(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
        trace_->throw_if_failed();
    }
}

void FrameSinks::finish() {
    if (trace_) trace_->commit();
}

// Drops only the trace; frame files already renamed into place stay.
void FrameSinks::abandon() {
    if (trace_) trace_->abandon();
}

}  // namespace host
