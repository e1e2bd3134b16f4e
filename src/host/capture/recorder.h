// Frame-perfect capture of a run: every retrace one video frame at 70.086 fps, the player's
// audio as the soundtrack, sample for sample in step. The pictures are scaled
// nearest-neighbour into one 4:3 size for both modes. Writes a .y4m / .wav pair itself, or
// pipes the same streams into ffmpeg for .mp4 and .mkv.
//
// Every output is checked and created before the first frame, under a private temporary
// name in its own directory, and appears under its name only when it is complete; an
// existing file is replaced only with --force. Frames are written as they come, so the
// memory a recording takes does not grow with the length of the run or of the dialogue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "host/capture/frame_sinks.h"

namespace host {

struct RecordSize {
    int width = 960;
    int height = 720;
};

// "WxH" with a 4:3 ratio and even sides; throws HostError.
RecordSize parse_record_size(const std::string& text);

// BT.601 studio-range Y'CbCr of an 8-bit RGB colour, as video players expect it.
struct Yuv {
    std::uint8_t y, u, v;
};
Yuv rgb_to_yuv(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// One file of the recording, written under a private name beside its final one
// (".NAME.XXXXXX.partial", created exclusively, never through a link) and renamed into
// place by commit(). Until then, and if anything goes wrong, the final name is untouched
// and the temporary file is removed.
class CaptureFile {
public:
    // Throws HostError if `path` is a directory, exists without `force`, or its directory
    // cannot take a new file.
    CaptureFile(std::string path, bool force);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Buffered; throws HostError naming the file and the system's reason.
    void write(const void* data, std::size_t n);
    void write_at(std::uint64_t offset, const void* data, std::size_t n);
    void flush();
    // Closes the file and gives it its name (replacing an existing file only when forced).
    void commit();
    // Removes the temporary file.
    void discard();

private:
    [[noreturn]] void fail(const char* doing, int error) const;
    std::string path_;
    std::string temp_;
    bool force_ = false;
    bool stream_ = false;  // a FIFO or device, written into under its own name
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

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
    void start(int fd);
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
    int fd_ = -1;
    int wake_fd_ = -1;   // wakes the writer out of poll() on cancel
    int spill_fd_ = -1;  // the unnamed file on disk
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

class Recorder {
public:
    // Checks the extension, that ffmpeg is there for encoded formats, and every output
    // file; creates them under their temporary names (HostError).
    Recorder(const std::string& path, RecordSize size, bool force = false);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The audio rate is known once the menus are done; the frames before it have silence.
    void set_rate(std::uint32_t rate_hz);
    // One retrace: its picture and the samples that play during it.
    void add_frame(const ScreenPicture& picture, const std::uint8_t* samples, std::size_t count);
    // Finishes the files; after this the output is complete under its name.
    void finish();
    // Removes whatever was written (an error or a signal ended the run).
    void abandon();

private:
    void start_encoder();
    [[noreturn]] void encoder_failed();
    int reap_encoder(bool wait_for_it);
    void stop_encoder();
    void convert(const ScreenPicture& picture, std::vector<std::uint8_t>& out);
    void keep_early_frame(const ScreenPicture& picture);
    void replay_early_frames();
    void push_video(std::vector<std::uint8_t> chunk);
    void push_audio(std::vector<std::uint8_t> chunk);

    std::string path_;
    RecordSize size_;
    bool encode_ = false;  // through ffmpeg
    bool chroma_444_ = true;
    std::uint32_t rate_hz_ = 0;
    std::uint64_t silent_frames_ = 0;  // frames before the rate was known
    int early_fd_ = -1;                // their pictures, until the encoder starts
    std::uint64_t early_bytes_ = 0;
    std::vector<std::size_t> column_;  // source column of each output column
    std::vector<std::uint8_t> frame_;
    std::unique_ptr<CaptureFile> video_;
    std::unique_ptr<CaptureFile> wav_;  // beside a .y4m
    std::uint64_t wav_samples_ = 0;
    std::unique_ptr<PipeFeed> video_feed_;
    std::unique_ptr<PipeFeed> audio_feed_;
    std::FILE* encoder_log_ = nullptr;  // ffmpeg's messages, for the reason of a failure
    pid_t ffmpeg_ = -1;
    int encoder_status_ = 0;  // ffmpeg's wait status once it has ended
    bool finished_ = false;
};

}  // namespace host
