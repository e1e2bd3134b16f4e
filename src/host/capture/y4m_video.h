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
// file they are converted on the caller's thread and written on a thread of their own, each
// write ending on a megabyte of the file, so that converting one frame and writing the ones
// before it overlap and the recording goes at the speed of the disk. The caller converts
// each frame over the one before it and hands the writer only the runs of bytes that may
// have changed. The writer keeps the frames in flight as lists of blocks of their planes that
// do not change once made: a block that is as in the frame before is that frame's block, a
// changed one a copy of it with the new bytes. So little crosses from one processor to the
// other, and most of what the writer hands the system is in its own cache. Into a FIFO or a
// device, and for frames too large to hold several, each is converted and written in turn on
// the caller's thread, where a signal interrupts a write that nobody reads.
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
    void hand_over();
    void run();
    std::uint64_t take_in(std::uint64_t at);
    void apply(std::size_t at, const std::uint8_t* bytes, std::size_t n);
    std::uint8_t* take_block();
    std::size_t ready_to_write(bool to_end) const;
    void write_frames(std::size_t n);
    std::size_t write_some(std::size_t n);
    void wait_until(bool (Y4mVideo::*ready)() const);
    bool has_room() const { return ring_.size() - (head_ - consumed_) >= need_; }
    bool writer_done() const { return writer_done_; }
    void reserve_ahead(std::uint64_t end);
    void release_reserve();

    struct Retired {
        std::uint8_t* block;
        std::uint64_t last_frame;  // the last frame that shows it
    };

    CaptureFile& file_;
    Yuv444Converter converter_;
    std::vector<std::uint8_t> frame_;  // the caller's: the latest frame, its marker and planes
    YuvBuffer converted_;              // in frame_
    bool threaded_ = false;
    // The caller's: each frame's changed runs, and the ring that takes them to the writer,
    // as records one after another (`head_` bytes put in so far).
    std::vector<Yuv444Converter::Span> spans_;
    std::vector<std::uint8_t> ring_;
    std::uint64_t head_ = 0;
    std::size_t need_ = 0;  // the room the caller waits for

    // The writer's. The blocks: so many bytes each (the planes' last one shorter), so many
    // to a frame, in `pool_`, free or in flight.
    std::size_t block_bytes_ = 0, frame_blocks_ = 0;
    std::vector<std::uint8_t> pool_;
    std::vector<std::uint8_t*> free_;   // the last one freed taken first
    std::vector<Retired> retired_;      // replaced, oldest first from
    std::size_t retired_from_ = 0;      // this one on
    std::vector<std::uint8_t*> shown_;  // the latest frame's blocks
    std::vector<std::uint64_t> fresh_;  // per block, the frame that made it
    // The frames made and not yet written, `slots_` at most, each its blocks in `slot_blocks_`.
    std::size_t slots_ = 1;
    std::vector<const std::uint8_t*> slot_blocks_;
    std::size_t made_ = 0;           // frames made and not wholly written
    std::size_t next_make_ = 0;      // the slot the next frame goes into
    std::size_t next_write_ = 0;     // the slot being written
    std::size_t written_bytes_ = 0;  // of frame next_write_, in the file already
    std::uint64_t frames_made_ = 0;  // in all
    std::uint64_t frames_written_ = 0;
    std::uint64_t offset_ = 0;    // where the next write goes in the file
    bool reserving_ = true;       // disk space is taken ahead of the writes
    std::uint64_t reserved_ = 0;  // where the space taken ends (0: none)

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_writer_;
    std::condition_variable wake_caller_;
    std::uint64_t published_ = 0;  // ring bytes the caller has put in
    std::uint64_t consumed_ = 0;   // ring bytes the writer has taken in
    bool closing_ = false;
    bool stopping_ = false;
    bool writer_done_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace host
