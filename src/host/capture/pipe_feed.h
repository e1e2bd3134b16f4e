// SPDX-License-Identifier: GPL-2.0-or-later
// The encoder's input pipes, fed from threads of their own so that neither input holds up
// the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/platform.h"

namespace host {

// A private file that has no name: gone with the program however it ends. Throws HostError.
int unnamed_temp_file();

// Feeds one input pipe of the encoder from a thread of its own. What it cannot write yet
// waits in memory up to a limit, and past it in a private unnamed file on disk: the
// program stops only while the encoder is busy, never while it waits for the other input.
class PipeFeed {
public:
    PipeFeed(std::string what, std::size_t memory_limit_bytes);
    ~PipeFeed();
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    // Until start, everything pushed waits on disk.
    void start(platform::ChildPipe pipe);
    // Queues a chunk. While memory is full it waits for the pipe, unless `other_starving`
    // says the reader is waiting on its other input: then the chunk goes to disk. Returns
    // false once the pipe is broken; a signal ends the wait (EndNow).
    bool push(std::vector<std::uint8_t> chunk, const std::function<bool()>& other_starving);
    // True when nothing is waiting to be written and the reader has taken all of the pipe.
    bool starving();
    // Asks the writer to write the rest and close the pipe.
    void request_close();
    // Waits for that (a signal ends the wait: EndNow); false if a write failed.
    bool wait_closed();
    // Drops what waits, closes the pipe and ends the thread, at once.
    void cancel();

private:
    void run();
    bool write_out(const std::uint8_t* data, std::size_t n);
    void spill(const std::vector<std::uint8_t>& chunk);

    std::string what_;
    std::size_t limit_;
    platform::ChildPipe pipe_;  // wake() ends the writer's wait for room on cancel
    int spill_fd_ = -1;         // the unnamed file on disk
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_bytes_ = 0;
    bool started_ = false;
    bool spilling_ = false;  // new chunks go to disk until what is there is written out
    std::uint64_t spill_read_ = 0;
    std::uint64_t spill_end_ = 0;
    bool in_hand_ = false;  // the writer holds a chunk it has not finished writing
    bool closing_ = false;
    bool cancelled_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace host
