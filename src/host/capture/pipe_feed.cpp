// SPDX-License-Identifier: GPL-2.0-or-later
// The encoder's input pipes: a writer thread each, memory up to a limit, then disk.
#include "host/capture/pipe_feed.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/errors.h"
#include "host/signals.h"

namespace host {

namespace {

using namespace std::chrono_literals;

// The writer threads take no signals: the handlers run on the main thread, and a reader
// that goes away shows as EPIPE on the write instead of killing the program.
std::thread quiet_thread(void (PipeFeed::*run)(), PipeFeed* feed) {
    std::thread t;
    platform::with_signals_blocked([&] { t = std::thread(run, feed); });
    return t;
}

}  // namespace

// A private file that has no name: gone with the program however it ends.
int unnamed_temp_file() {
    const int fd = platform::scratch_file();
    if (fd < 0) throw HostError(std::string("--record: cannot create a temporary file: ") + std::strerror(errno));
    return fd;
}

PipeFeed::PipeFeed(std::string what, std::size_t memory_limit_bytes)
    : what_(std::move(what)), limit_(memory_limit_bytes) {
    spill_fd_ = unnamed_temp_file();
}

PipeFeed::~PipeFeed() {
    cancel();
    ::close(spill_fd_);
}

void PipeFeed::start(platform::ChildPipe pipe) {
    {
        const std::lock_guard lock(mutex_);
        pipe_ = std::move(pipe);
        started_ = true;
        spilling_ = spill_read_ < spill_end_;  // what waits on disk goes first
    }
    thread_ = quiet_thread(&PipeFeed::run, this);
}

void PipeFeed::spill(const std::vector<std::uint8_t>& chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
        const long long w = platform::write_at(spill_fd_, chunk.data() + done, chunk.size() - done, spill_end_ + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            throw HostError("--record: cannot keep the " + what_ +
                            " in a temporary file: " + std::strerror(w < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(w);
    }
    spill_end_ += chunk.size();
}

bool PipeFeed::push(std::vector<std::uint8_t> chunk, const std::function<bool()>& other_starving) {
    std::unique_lock lock(mutex_);
    bool waited = false;
    for (;;) {
        if (failed_) return false;
        if (!started_) {  // the encoder is not running yet
            spill(chunk);
            return true;
        }
        if (!spilling_ && (queue_.empty() || queued_bytes_ + chunk.size() <= limit_)) {
            queued_bytes_ += chunk.size();
            queue_.push_back(std::move(chunk));
            changed_.notify_all();
            return true;
        }
        // Full. If the encoder is waiting for its other input, it takes no more of this one
        // until that has come: this waits on disk instead, and the program goes on.
        if ((spilling_ || waited) && other_starving && other_starving()) {
            spilling_ = true;
            spill(chunk);
            changed_.notify_all();
            return true;
        }
        waited = changed_.wait_for(lock, 20ms) == std::cv_status::timeout;
        if (waited) end_now_if_signalled();
    }
}

bool PipeFeed::starving() {
    const std::lock_guard lock(mutex_);
    if (!started_ || done_ || !queue_.empty() || in_hand_ || spill_read_ < spill_end_) return false;
    return pipe_.drained();
}

// The pipe never blocks a write: a full one is waited for, and cancel ends the wait.
bool PipeFeed::write_out(const std::uint8_t* data, std::size_t n) { return pipe_.write_all(data, n); }

void PipeFeed::run() {
    std::vector<std::uint8_t> piece;
    for (;;) {
        bool from_disk = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock,
                          [this] { return cancelled_ || closing_ || !queue_.empty() || spill_read_ < spill_end_; });
            if (cancelled_) break;
            if (!queue_.empty()) {
                piece = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= piece.size();
            } else if (spill_read_ < spill_end_) {
                from_disk = true;
                piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(spill_end_ - spill_read_, 1 << 20)));
            } else {
                break;  // closing, and everything is written
            }
            in_hand_ = true;
            changed_.notify_all();
        }
        bool ok = true;
        if (from_disk) {
            // Only this thread reads the file, and only the part already written.
            const long long r = platform::read_at(spill_fd_, piece.data(), piece.size(), spill_read_);
            ok = r == static_cast<long long>(piece.size());
        }
        ok = ok && write_out(piece.data(), piece.size());
        const std::lock_guard lock(mutex_);
        in_hand_ = false;
        if (!ok) {
            failed_ = !cancelled_;
            break;
        }
        if (from_disk) {
            spill_read_ += piece.size();
            if (spill_read_ == spill_end_) {
                // All on disk is written: start the file over and use memory again.
                spill_read_ = spill_end_ = 0;
                if (!platform::truncate_file(spill_fd_, 0)) {
                    // Not shortened: it is simply written over from the start.
                }
                spilling_ = false;
            }
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    pipe_.close();
    queue_.clear();
    queued_bytes_ = 0;
    done_ = true;
    changed_.notify_all();
}

void PipeFeed::request_close() {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
}

bool PipeFeed::wait_closed() {
    request_close();
    std::unique_lock lock(mutex_);
    while (!done_) {
        if (changed_.wait_for(lock, 20ms) == std::cv_status::timeout) end_now_if_signalled();
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return !failed_;
}

void PipeFeed::cancel() {
    {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // The writer never blocks in a write: it returns from its wait for room on the wake.
    pipe_.wake();
    if (thread_.joinable()) thread_.join();
}

}  // namespace host
