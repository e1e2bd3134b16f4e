// SPDX-License-Identifier: GPL-2.0-or-later
// The .y4m frames: the caller converts, a writer thread writes.
#include "host/capture/y4m_video.h"

#include <sys/stat.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>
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
// The frames in flight: at least this much memory, so that the writer takes a few megabytes
// at a time while the caller fills the rest, and at least 4 frames, to ride out the disk's
// pauses; at most this much.
constexpr std::size_t least_in_flight_bytes = std::size_t{4} << 20;
constexpr std::size_t least_frames = 4;
constexpr std::size_t in_flight_bytes = std::size_t{96} << 20;
// The writes end where the file's offset is a multiple of this: the system takes aligned
// megabytes into its page cache a good deal faster than frame after frame as they come.
constexpr std::uint64_t write_align = std::uint64_t{1} << 20;
// The disk space taken ahead of the writes, so many bytes at a time: the system writes into
// space the file already has a good quarter faster than it takes new space block by block
// while it copies. Only while the disk has several times that free, so that a file written
// beside this one (the sound) never finds the disk full for space this one does not use.
constexpr std::uint64_t reserve_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t reserve_only_above_free = 4 * reserve_bytes;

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

Y4mVideo::Y4mVideo(CaptureFile& file, RecordSize size, std::uint64_t offset)
    : file_(file), converter_(size, marker_bytes), offset_(offset) {
    // Writes into a regular file end by themselves; into a FIFO they may wait for ever on a
    // reader, and only the caller's thread can be woken from that.
    struct stat st {};
    const bool regular = ::fstat(file_.fd(), &st) == 0 && S_ISREG(st.st_mode);
    const std::size_t frame = converter_.frame_bytes();
    const std::size_t fit = in_flight_bytes / frame;
    threaded_ = regular && fit >= 2;
    const std::size_t wanted = std::max((least_in_flight_bytes + frame - 1) / frame, least_frames);
    slots_.resize(threaded_ ? std::min(fit, wanted) : 1);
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
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        ++queued_;
        wake = queued_ >= writer_wants_;
    }
    if (wake) wake_writer_.notify_one();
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
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "y4m writer");  // as top and perf show it
#endif
    const std::size_t frame = converter_.frame_bytes();
    const std::size_t most = std::max<std::size_t>(1, slots_.size() / 2) * frame;
    std::size_t written = 0;  // bytes of slot next_write_ in the file already
    for (;;) {
        std::size_t n = 0;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_ || (closing_ && queued_ == 0)) return;
                // The queued bytes that lie one after another in memory, up to the end of
                // the slots, go in one write; it ends on an aligned offset of the file unless
                // it reaches the end of the slots or the last frame.
                const std::size_t run = std::min(queued_, slots_.size() - next_write_);
                std::size_t ready = run * frame - (run > 0 ? written : 0);
                bool to_end = run > 0 && (closing_ || next_write_ + run == slots_.size());
                // At most half the slots at a time, so that the caller fills the other half
                // meanwhile rather than wait for the whole write.
                const bool capped = ready > most;
                if (capped) {
                    ready = most;
                    to_end = false;
                }
                const std::uint64_t next_aligned = (offset_ / write_align + 1) * write_align;
                if (to_end || (capped && offset_ + ready < next_aligned)) {
                    n = ready;
                } else if (run > 0 && offset_ + ready >= next_aligned) {
                    n = static_cast<std::size_t>((offset_ + ready) / write_align * write_align - offset_);
                }
                if (n > 0) break;
                // The frames it takes to reach the next aligned offset, or the last slot.
                const std::uint64_t short_by = next_aligned - offset_ + written;
                writer_wants_ = std::min<std::size_t>(static_cast<std::size_t>((short_by + frame - 1) / frame),
                                                      slots_.size() - next_write_);
                wake_writer_.wait(lock);
                writer_wants_ = 0;
            }
        }
        reserve_ahead(offset_ + n);
        try {
            file_.write(slots_[next_write_].bytes + written, n);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            wake_caller_.notify_one();
            return;
        }
        offset_ += n;
        written += n;
        const std::size_t done = written / frame;
        written %= frame;
        next_write_ = (next_write_ + done) % slots_.size();
        if (done > 0) {
            {
                const std::lock_guard lock(mutex_);
                queued_ -= done;
            }
            wake_caller_.notify_one();
        }
    }
}

// Takes disk space for the file up to `end` and some way past it, where the system can.
// The space past the file's end is given back when the disk runs low and at the finish; a
// file that is not finished is removed with it.
void Y4mVideo::reserve_ahead(std::uint64_t end) {
#if defined(__linux__)
    if (!reserving_ || end <= reserved_) return;
    const int fd = file_.fd();
    struct statfs disk {};
    const bool roomy =
        ::fstatfs(fd, &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_bsize) >= reserve_only_above_free;
    // The offsets here are the file's own: a .y4m written through a thread is always a new
    // file of its own.
    const std::uint64_t from = std::max(reserved_, offset_);
    const std::uint64_t to = end + reserve_bytes;
    if (!roomy || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
        // A disk without such space, or running low: written as it comes from here on.
        reserving_ = false;
        release_reserve();
        return;
    }
    reserved_ = to;
#else
    (void)end;
#endif
}

// Gives back the space reserved past the file's end (whatever is written is unchanged).
void Y4mVideo::release_reserve() {
#if defined(__linux__)
    if (reserved_ == 0) return;
    reserved_ = 0;
    const int fd = file_.fd();
    struct stat st {};
    if (::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
#endif
}

void Y4mVideo::finish() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;  // the last frames need not reach an aligned offset
    }
    wake_writer_.notify_one();
    wait_until(&Y4mVideo::drained);
    thread_.join();
    if (reserved_ != 0) {
        file_.flush();  // the file at its full length first
        release_reserve();
    }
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
