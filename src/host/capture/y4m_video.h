// SPDX-License-Identifier: GPL-2.0-or-later
// The frames of a .y4m recording, at the speed of the disk: converted while the ones before
// them are written, and only what changed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/capture/capture_file.h"
#include "host/capture/video_frame.h"
#include "host/screen/picture.h"

namespace host {

// The pictures of a .y4m recording, each a frame marker and 4:4:4 planes. Into a regular
// file they are converted on the caller's thread and written on a thread of their own, a few
// megabytes of frames in flight and each write ending on a megabyte of the file, so that
// converting one frame and writing the ones before it overlap and the recording goes at the
// speed of the disk. Into a FIFO or a device, and for frames too
// large to hold several, each is converted and written in turn on the caller's thread, where
// a signal interrupts a write that nobody reads.
class Y4mVideo {
public:
    // `file` has the stream header, `offset` bytes; it must outlive this.
    Y4mVideo(CaptureFile& file, RecordSize size, std::uint64_t offset);
    ~Y4mVideo();
    Y4mVideo(const Y4mVideo&) = delete;
    Y4mVideo& operator=(const Y4mVideo&) = delete;

    // The next frame. Throws the HostError a write met (it names the file); a signal while
    // it waits for the writer ends the wait (EndNow).
    void add(const ScreenPicture& picture);
    // Returns once every frame is in the file; throws as add does.
    void finish();
    // Ends the writer at once, dropping the frames not yet written (the file is going).
    void stop();

private:
    void run();
    void wait_until(bool (Y4mVideo::*ready)() const);
    void reserve_ahead(std::uint64_t end);
    void release_reserve();
    bool has_room() const { return queued_ < slots_.size(); }
    bool drained() const { return queued_ == 0; }

    CaptureFile& file_;
    Yuv444Converter converter_;
    std::vector<std::uint8_t> storage_;  // the frames in flight, one after another
    std::vector<YuvBuffer> slots_;       // in it, used in turn: the caller fills, the writer writes
    bool threaded_ = false;
    std::size_t next_fill_ = 0;   // the caller's
    std::size_t next_write_ = 0;  // the writer's
    std::uint64_t offset_ = 0;    // the writer's: where the next write goes in the file
    bool reserving_ = true;       // the writer's: disk space is taken ahead of the writes
    std::uint64_t reserved_ = 0;  // the writer's: where the space taken ends (0: none)
    std::mutex mutex_;            // guards what follows
    std::condition_variable wake_writer_;
    std::condition_variable wake_caller_;
    std::size_t queued_ = 0;        // filled and not yet wholly written
    std::size_t writer_wants_ = 0;  // the queued frames the waiting writer needs to go on
    bool closing_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace host
