// SPDX-License-Identifier: GPL-2.0-or-later
// Frame dumps, the trace and the frames of a .y4m.
#include "host/capture/frame_sinks.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/errors.h"
#include "host/signals.h"
#include "host/capture/png_writer.h"
#include "host/screen/text_render.h"
#include "machine/pc.h"
#include "sound/player.h"

namespace host {

namespace {

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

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
        if (fs::exists(dump_dir_, ec) && !fs::is_directory(dump_dir_, ec))
            throw HostError("--dump-frames: " + dump_dir_ + " exists and is not a directory");
        fs::create_directories(dump_dir_, ec);
        if (ec) throw HostError("--dump-frames: cannot create " + dump_dir_ + ": " + ec.message());
    }
    if (options.trace)
        trace_ = std::make_unique<OutputFile>(*options.trace, options.force ? Existing::replace_regular : Existing::refuse,
                                              "--trace", false);
}

FrameSinks::~FrameSinks() { abandon(); }

void FrameSinks::on_retrace(std::uint32_t frame) {
    const machine::Pc& pc = machine::pc;
    const bool graphics = pc.video_mode == machine::mode_13h;
    if (!dump_dir_.empty()) {
        // Each file is written under a temporary name and renamed into place, the text
        // screen before the picture: whoever watches the directory never reads half a file.
        char name[32];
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
        const std::uint32_t screen = graphics ? fnv1a(pc.vga.data(), 64000)
                                              : fnv1a(pc.text.cells.data(), pc.text.cells.size());
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%06" PRIu32 " mode=%02X screen=%08" PRIX32 " dac=%08" PRIX32
                                    " c56=%06" PRIX32 " c51..55=%06" PRIX32 ",%06" PRIX32 ",%06" PRIX32 ",%06" PRIX32
                                    ",%06" PRIX32 " vu3=%u vol=%u\n",
                                    frame, pc.video_mode, screen, fnv1a(pc.dac.rgb.data(), pc.dac.rgb.size()),
                                    dac_colour(56), dac_colour(51), dac_colour(52), dac_colour(53), dac_colour(54),
                                    dac_colour(55), unsigned{sound::vu_level[2]}, unsigned{sound::master_volume});
        trace_->write(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
        trace_->throw_if_failed();
    }
}

void FrameSinks::finish() {
    if (trace_) trace_->commit();
}

void FrameSinks::abandon() {
    if (trace_) trace_->abandon();
}

// ---- the frames of a .y4m

namespace {

constexpr char frame_marker[] = "FRAME\n";
constexpr std::size_t marker_bytes = sizeof frame_marker - 1;
// The frames in flight: two batches, each written at once, of about a megabyte (the system
// takes large writes faster than small ones) but at most 2 frames, as the more frames a
// buffer was behind, the more of it has changed; at least 4 frames in all, to ride out the
// disk's pauses; and at most this much memory.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;
constexpr std::size_t most_batch_frames = 2;
constexpr std::size_t least_frames = 4;
constexpr std::size_t in_flight_bytes = std::size_t{96} << 20;

}  // namespace

Y4mVideo::Y4mVideo(CaptureFile& file, RecordSize size) : file_(file), converter_(size, marker_bytes) {
    // Writes into a regular file end by themselves; into a FIFO they may wait for ever on a
    // reader, and only the caller's thread can be woken from that.
    struct stat st {};
    const bool regular = ::fstat(file_.fd(), &st) == 0 && S_ISREG(st.st_mode);
    const std::size_t frame = converter_.frame_bytes();
    const std::size_t fit = in_flight_bytes / frame;
    threaded_ = regular && fit >= 2;
    // Two batches: the caller fills one while the other is written.
    const std::size_t batch = std::clamp<std::size_t>((batch_bytes + frame - 1) / frame, 1, most_batch_frames);
    slots_.resize(threaded_ ? std::min(fit, std::max(2 * batch, least_frames)) : 1);
}

Y4mVideo::~Y4mVideo() { stop(); }

void Y4mVideo::add(const ScreenPicture& picture) {
    if (storage_.empty()) {
        // Allocated with the first frame, on the caller's thread: a frame too large for the
        // memory fails here, as any other allocation of the run.
        storage_.resize(slots_.size() * converter_.frame_bytes());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].bytes = storage_.data() + i * converter_.frame_bytes();
            std::memcpy(slots_[i].bytes, frame_marker, marker_bytes);
        }
    }
    if (!threaded_) {
        converter_.convert(picture, slots_[0]);
        file_.write(slots_[0].bytes, converter_.frame_bytes());
        return;
    }
    wait_until(&Y4mVideo::has_room);
    // A slot that is not queued is the caller's alone.
    YuvBuffer& b = slots_[next_fill_];
    converter_.convert(picture, b);
    next_fill_ = (next_fill_ + 1) % slots_.size();
    if (!thread_.joinable()) {
        // The writer takes no signals: the handlers run on the main thread, which acts on
        // them; a file that grows past its size limit fails the write with EFBIG.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread(&Y4mVideo::run, this);
        } catch (const std::system_error&) {
            // No thread to be had: the frames are written in turn instead.
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            threaded_ = false;
            file_.write(b.bytes, converter_.frame_bytes());  // the first slot's
            return;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    {
        const std::lock_guard lock(mutex_);
        ++queued_;
    }
    wake_writer_.notify_one();
}

// Waits for the writer; a signal noted meanwhile ends the wait, an error of the writer is
// thrown here.
void Y4mVideo::wait_until(bool (Y4mVideo::*ready)() const) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    while (!error_ && !(this->*ready)()) {
        if (wake_caller_.wait_for(lock, 20ms) == std::cv_status::timeout) {
            lock.unlock();
            end_now_if_signalled();
            lock.lock();
        }
    }
    if (error_) std::rethrow_exception(error_);
}

void Y4mVideo::run() {
    const std::size_t frame = converter_.frame_bytes();
    // Half the slots at a time, or what there is while the caller is slower than the disk.
    const std::size_t batch = std::max<std::size_t>(1, slots_.size() / 2);
    for (;;) {
        std::size_t n = 0;
        {
            std::unique_lock lock(mutex_);
            wake_writer_.wait(lock, [this] { return stopping_ || closing_ || queued_ > 0; });
            if (stopping_ || queued_ == 0) return;
            // The queued frames that lie one after another in memory go in one write.
            n = std::min({queued_, batch, slots_.size() - next_write_});
        }
        try {
            file_.write(slots_[next_write_].bytes, n * frame);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            wake_caller_.notify_one();
            return;
        }
        next_write_ = (next_write_ + n) % slots_.size();
        {
            const std::lock_guard lock(mutex_);
            queued_ -= n;
        }
        wake_caller_.notify_one();
    }
}

void Y4mVideo::finish() {
    if (!thread_.joinable()) return;
    wait_until(&Y4mVideo::drained);
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_writer_.notify_one();
    thread_.join();
}

void Y4mVideo::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    // A write into a regular file ends by itself, within a few frames' time.
    thread_.join();
}

}  // namespace host
