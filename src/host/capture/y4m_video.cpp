// SPDX-License-Identifier: GPL-2.0-or-later
// The .y4m frames: the caller converts, a writer thread writes.
#include "host/capture/y4m_video.h"

#include <sys/stat.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "host/signals.h"

namespace host {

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

// The writer takes no signals: the handlers run on the main thread, which acts on them; a
// file that grows past its size limit fails the write with EFBIG. (Windows has no signals
// to keep from it.) Throws std::system_error when no thread is to be had.
std::thread quiet_thread(void (Y4mVideo::*run)(), Y4mVideo* video) {
#if defined(_WIN32)
    return std::thread(run, video);
#else
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        std::thread t(run, video);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
#endif
}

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
        try {
            thread_ = quiet_thread(&Y4mVideo::run, this);
        } catch (const std::system_error&) {
            // No thread to be had: the frames are written in turn instead.
            threaded_ = false;
            file_.write(b.bytes, converter_.frame_bytes());  // the first slot's
            return;
        }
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
