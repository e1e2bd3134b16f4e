// SPDX-License-Identifier: GPL-2.0-or-later
// The .y4m frames: the caller converts and hands over what changed, a writer thread makes
// the frames of blocks and writes them.
#include "host/capture/y4m_video.h"

#include <sys/stat.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <climits>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "host/signals.h"

namespace host {

namespace {

constexpr char frame_marker[] = "FRAME\n";
constexpr std::size_t marker_bytes = sizeof frame_marker - 1;
// The frames in flight: at least this much of them, so that the writer takes a few megabytes
// at a time while it makes the rest, and at least 4 frames, to ride out the disk's pauses;
// with the changes handed over and the blocks they need, at most this much memory.
constexpr std::size_t least_in_flight_bytes = std::size_t{4} << 20;
constexpr std::size_t least_frames = 4;
constexpr std::size_t in_flight_bytes = std::size_t{96} << 20;
// The writes end where the file's offset is a multiple of this: the system takes aligned
// megabytes into its page cache a good deal faster than frame after frame as they come.
constexpr std::uint64_t write_align = std::uint64_t{1} << 20;
// The frames in flight are blocks of this many bytes, aligned to pages of this many. (Blocks
// of 1 or 2 KiB copy less but give the system more pieces to gather: no faster, or slower.)
constexpr std::size_t block_size = 4096;
constexpr std::size_t page_bytes = 4096;
#if !defined(_WIN32)
// The pieces one write gathers at most.
#if defined(IOV_MAX)
constexpr std::size_t gather_most = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr std::size_t gather_most = 16;
#endif
#endif
// The disk space taken ahead of the writes, so many bytes at a time: the system writes into
// space the file already has a good quarter faster than it takes new space block by block
// while it copies. Only while the disk has several times that free, so that a file written
// beside this one (the sound) never finds the disk full for space this one does not use.
constexpr std::uint64_t reserve_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t reserve_only_above_free = 4 * reserve_bytes;

// A frame's record in the ring: its head, the runs, then their bytes, each part a multiple
// of 16 bytes. A head whose count is `wrap_mark` says the records go on at the ring's start.
struct RecordHead {
    std::uint64_t runs;
    std::uint64_t bytes;
};
struct Run {
    std::uint64_t at, n;  // offset in the planes, length
};
constexpr std::uint64_t wrap_mark = ~std::uint64_t{0};
constexpr std::size_t round16(std::size_t n) { return (n + 15) / 16 * 16; }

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
    // In memory: the blocks of the frames made, of the latest frame and of the next one (one
    // frame more than the slots), the ring, which holds at least two whole frames, and the
    // latest frame.
    const std::size_t fit = in_flight_bytes / frame;
    const std::size_t wanted = std::max((least_in_flight_bytes + frame - 1) / frame, least_frames);
    slots_ = fit > 3 ? std::min(fit - 3, wanted) : 0;
    threaded_ = regular && slots_ >= 2;
    if (!threaded_) slots_ = 1;
    block_bytes_ = block_size;
    frame_blocks_ = (frame - marker_bytes + block_bytes_ - 1) / block_bytes_;
}

Y4mVideo::~Y4mVideo() { stop(); }

void Y4mVideo::add(const ScreenPicture& picture) {
    if (frame_.empty()) {
        // Allocated with the first frame, on the caller's thread: a frame too large for the
        // memory fails here, as any other allocation of the run.
        frame_.resize(converter_.frame_bytes());
        std::memcpy(frame_.data(), frame_marker, marker_bytes);
        converted_.bytes = frame_.data();
        if (threaded_) {
            const std::size_t count = (slots_ + 1) * frame_blocks_;
            pool_.resize(count * block_bytes_ + page_bytes);
            const auto start = reinterpret_cast<std::uintptr_t>(pool_.data());
            std::uint8_t* first = pool_.data() + (page_bytes - start % page_bytes) % page_bytes;
            free_.reserve(count);
            for (std::size_t i = count; i-- > 0;) free_.push_back(first + i * block_bytes_);
            retired_.reserve(count);
            shown_.assign(frame_blocks_, nullptr);
            fresh_.assign(frame_blocks_, 0);
            slot_blocks_.assign(slots_ * frame_blocks_, nullptr);
            // At least two frames whole, with room for their records' heads.
            ring_.resize(std::max(least_in_flight_bytes, round16(2 * (converter_.frame_bytes() + 64))));
        }
    }
    // Each frame is converted over the one before it: only what changed.
    converter_.convert(picture, converted_);
    if (threaded_ && !thread_.joinable()) {
        try {
            thread_ = quiet_thread(&Y4mVideo::run, this);
        } catch (const std::system_error&) {
            threaded_ = false;  // no thread to be had: the frames are written in turn instead
        }
    }
    if (!threaded_) {
        file_.write(frame_.data(), frame_.size());
        return;
    }
    hand_over();
}

// Puts the latest frame's changed runs into the ring for the writer.
void Y4mVideo::hand_over() {
    converter_.changed_spans(spans_);
    const std::size_t planes = frame_.size() - marker_bytes;
    std::size_t bytes = 0;
    for (const auto& span : spans_) bytes += span.second;
    // Runs so many that their list costs more than the bytes between them: the whole frame.
    if (spans_.size() * sizeof(Run) > planes / 16 || bytes > planes / 2) {
        spans_.assign(1, {0, planes});
        bytes = planes;
    }
    const std::size_t record = sizeof(RecordHead) + spans_.size() * sizeof(Run) + round16(bytes);
    const std::size_t at = static_cast<std::size_t>(head_ % ring_.size());
    const std::size_t wrap = ring_.size() - at < record ? ring_.size() - at : 0;
    need_ = wrap + record;
    wait_until(&Y4mVideo::has_room);
    if (wrap > 0) {
        const RecordHead mark{wrap_mark, 0};
        std::memcpy(ring_.data() + at, &mark, sizeof mark);
        head_ += wrap;
    }
    std::uint8_t* out = ring_.data() + static_cast<std::size_t>(head_ % ring_.size());
    const RecordHead h{spans_.size(), bytes};
    std::memcpy(out, &h, sizeof h);
    out += sizeof h;
    for (const auto& [from, n] : spans_) {
        const Run run{from, n};
        std::memcpy(out, &run, sizeof run);
        out += sizeof run;
    }
    const std::uint8_t* planes_at = frame_.data() + marker_bytes;
    for (const auto& [from, n] : spans_) {
        std::memcpy(out, planes_at + from, n);
        out += n;
    }
    head_ += record;
    {
        const std::lock_guard lock(mutex_);
        published_ = head_;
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
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "y4m writer");  // as top and perf show it
#endif
    std::uint64_t taken = 0;  // ring bytes taken in
    try {
        // The stream header, still in the file's buffer: the frames go after it.
        file_.flush();
        for (;;) {
            std::uint64_t published = 0;
            bool closing = false;
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    if (stopping_) return;
                    published = published_;
                    closing = closing_;
                    if (closing && published == taken && made_ == 0) {
                        writer_done_ = true;
                        wake_caller_.notify_one();
                        return;
                    }
                    if ((published > taken && made_ < slots_) || ready_to_write(closing && published == taken) > 0)
                        break;
                    wake_writer_.wait(lock);
                }
            }
            // Every frame the caller has handed over, while there is a slot for it.
            const std::uint64_t before = taken;
            while (taken < published && made_ < slots_) taken = take_in(taken);
            if (taken != before) {
                {
                    const std::lock_guard lock(mutex_);
                    consumed_ = taken;
                }
                wake_caller_.notify_one();
            }
            if (const std::size_t n = ready_to_write(closing && published == taken); n > 0) write_frames(n);
        }
    } catch (...) {
        const std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        wake_caller_.notify_one();
    }
}

// Makes the next frame from its record at ring byte `at`: the blocks of the frame before,
// those its runs change replaced. Returns where the next record starts.
std::uint64_t Y4mVideo::take_in(std::uint64_t at) {
    const std::uint8_t* in = ring_.data() + static_cast<std::size_t>(at % ring_.size());
    RecordHead h{};
    std::memcpy(&h, in, sizeof h);
    if (h.runs == wrap_mark) {
        at += ring_.size() - at % ring_.size();
        in = ring_.data();
        std::memcpy(&h, in, sizeof h);
    }
    ++frames_made_;
    const std::uint8_t* runs = in + sizeof h;
    const std::uint8_t* bytes = runs + h.runs * sizeof(Run);
    for (std::uint64_t i = 0; i < h.runs; ++i) {
        Run run{};
        std::memcpy(&run, runs + i * sizeof(Run), sizeof run);
        apply(static_cast<std::size_t>(run.at), bytes, static_cast<std::size_t>(run.n));
        bytes += run.n;
    }
    // The first frame's blocks that no run reached: as the converted frame, zero.
    for (std::size_t k = 0; k < frame_blocks_; ++k)
        if (shown_[k] == nullptr) {
            shown_[k] = take_block();
            std::memset(shown_[k], 0, block_bytes_);
            fresh_[k] = frames_made_;
        }
    std::copy(shown_.begin(), shown_.end(),
              slot_blocks_.begin() + static_cast<std::ptrdiff_t>(next_make_ * frame_blocks_));
    next_make_ = (next_make_ + 1) % slots_;
    ++made_;
    return at + sizeof h + h.runs * sizeof(Run) + round16(static_cast<std::size_t>(h.bytes));
}

// Puts the `n` bytes at `bytes` at offset `at` of the planes of the frame being made. A
// block of the frame before that they change is copied first; bytes that are as they were
// change nothing.
void Y4mVideo::apply(std::size_t at, const std::uint8_t* bytes, std::size_t n) {
    const std::size_t planes = converter_.frame_bytes() - marker_bytes;
    while (n > 0) {
        const std::size_t k = at / block_bytes_;
        const std::size_t into = at % block_bytes_;
        const std::size_t length = std::min(n, std::min(block_bytes_, planes - k * block_bytes_) - into);
        std::uint8_t* block = shown_[k];
        if (fresh_[k] != frames_made_ && (block == nullptr || std::memcmp(block + into, bytes, length) != 0)) {
            std::uint8_t* copy = take_block();
            const bool whole = into == 0 && length == std::min(block_bytes_, planes - k * block_bytes_);
            if (block != nullptr && !whole) std::memcpy(copy, block, block_bytes_);
            if (block == nullptr && !whole) std::memset(copy, 0, block_bytes_);
            if (block != nullptr) retired_.push_back({block, frames_made_ - 1});
            shown_[k] = block = copy;
            fresh_[k] = frames_made_;
        }
        if (fresh_[k] == frames_made_) std::memcpy(block + into, bytes, length);
        at += length;
        bytes += length;
        n -= length;
    }
}

// A free block: one no frame still to be written shows. The pool holds as many as can be
// in flight; should it ever run short, every frame made is written first.
std::uint8_t* Y4mVideo::take_block() {
    for (int pass = 0; pass < 2; ++pass) {
        while (retired_from_ < retired_.size() && retired_[retired_from_].last_frame <= frames_written_)
            free_.push_back(retired_[retired_from_++].block);
        if (retired_from_ > 0 && 2 * retired_from_ >= retired_.size()) {
            retired_.erase(retired_.begin(), retired_.begin() + static_cast<std::ptrdiff_t>(retired_from_));
            retired_from_ = 0;
        }
        if (!free_.empty()) break;
        write_frames(ready_to_write(true));
    }
    if (free_.empty()) throw std::logic_error("the .y4m writer ran out of blocks");
    std::uint8_t* block = free_.back();
    free_.pop_back();
    return block;
}

// How many bytes of the frames made to write now: up to an aligned offset of the file, or
// all of them when `to_end`; at most half the slots at a time, so that the frames handed
// over meanwhile find room. 0: wait for more.
std::size_t Y4mVideo::ready_to_write(bool to_end) const {
    if (made_ == 0) return 0;
    const std::size_t frame = converter_.frame_bytes();
    const std::size_t most = std::max<std::size_t>(1, slots_ / 2) * frame;
    std::size_t ready = made_ * frame - written_bytes_;
    const bool capped = ready > most;
    if (capped) {
        ready = most;
        to_end = false;
    }
    const std::uint64_t next_aligned = (offset_ / write_align + 1) * write_align;
    if (to_end || (capped && offset_ + ready < next_aligned)) return ready;
    if (offset_ + ready >= next_aligned)
        return static_cast<std::size_t>((offset_ + ready) / write_align * write_align - offset_);
    return 0;
}

// Writes `n` bytes of the frames made. Throws HostError.
void Y4mVideo::write_frames(std::size_t n) {
    const std::size_t frame = converter_.frame_bytes();
    reserve_ahead(offset_ + n);
    while (n > 0) {
        const std::size_t sent = write_some(n);
        n -= sent;
        offset_ += sent;
        written_bytes_ += sent;
        const std::size_t done = written_bytes_ / frame;
        written_bytes_ %= frame;
        next_write_ = (next_write_ + done) % slots_;
        made_ -= done;
        frames_written_ += done;
    }
}

// Writes up to `n` bytes of the frames made, from the first not yet written, in one call
// where the system gathers them from the blocks; returns how many went. Throws HostError.
std::size_t Y4mVideo::write_some(std::size_t n) {
    const std::size_t frame = converter_.frame_bytes();
    const std::size_t planes = frame - marker_bytes;
    std::size_t slot = next_write_;
    std::size_t at = written_bytes_;
    // The piece of the frames at `at` in frame `slot`, to the end of its block.
    const auto piece = [&](std::size_t& length) -> const std::uint8_t* {
        if (at < marker_bytes) {
            length = marker_bytes - at;
            return reinterpret_cast<const std::uint8_t*>(frame_marker) + at;
        }
        const std::size_t k = (at - marker_bytes) / block_bytes_;
        const std::size_t into = (at - marker_bytes) % block_bytes_;
        length = std::min(block_bytes_, planes - k * block_bytes_) - into;
        return slot_blocks_[slot * frame_blocks_ + k] + into;
    };
#if defined(_WIN32)
    // One piece at a time through the file's own buffered writes.
    std::size_t length = 0;
    const std::uint8_t* p = piece(length);
    length = std::min(length, n);
    file_.write(p, length);
    return length;
#else
    std::array<iovec, gather_most> pieces;
    std::size_t count = 0, total = 0;
    while (total < n && count < pieces.size()) {
        std::size_t length = 0;
        const std::uint8_t* p = piece(length);
        length = std::min(length, n - total);
        pieces[count++] = {const_cast<std::uint8_t*>(p), length};
        total += length;
        at += length;
        if (at == frame) {
            at = 0;
            slot = (slot + 1) % slots_;
        }
    }
    for (;;) {
        const ssize_t sent = ::writev(file_.fd(), pieces.data(), static_cast<int>(count));
        if (sent > 0) return static_cast<std::size_t>(sent);
        if (sent < 0 && errno == EINTR) continue;
        // A failure: the first piece once more through the file's own write, which says
        // what went wrong as every other write of the recording does (or goes on, if it
        // passed).
        file_.write(pieces[0].iov_base, pieces[0].iov_len);
        file_.flush();
        return pieces[0].iov_len;
    }
#endif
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
    wait_until(&Y4mVideo::writer_done);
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
