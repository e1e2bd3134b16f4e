// Frame-perfect capture of a run: every retrace one video frame at 70.086 fps, the player's
// audio as the soundtrack, sample for sample in step. The pictures are scaled
// nearest-neighbour into one 4:3 size for both modes. Writes a .y4m / .wav pair itself, or
// pipes the same streams into ffmpeg for .mp4 and .mkv (no temporary frame files); the file
// appears under its name only when it is complete.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/frame_sinks.h"
#include "host/wav_writer.h"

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

// Writes chunks to a pipe from a thread of its own, holding at most `max_chunks` waiting
// (0: no limit); push blocks while the queue is full.
class PipeWriter {
public:
    PipeWriter(int fd, std::size_t max_chunks);
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    // False once a write has failed (the reader went away).
    bool push(std::vector<std::uint8_t> chunk);
    // Writes what is queued, closes the pipe; false if anything failed.
    bool close();
    // Drops what is queued and closes the pipe.
    void cancel();

private:
    void run();
    int fd_;
    std::size_t max_chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

class Recorder {
public:
    // Checks the extension and, for encoded formats, that ffmpeg is there (HostError).
    Recorder(const std::string& path, RecordSize size);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The audio rate is known once the menus are done; frames added before wait for it.
    bool rate_known() const { return rate_hz_ != 0; }
    void set_rate(std::uint32_t rate_hz);
    // One retrace: its picture and the samples that play during it.
    void add_frame(const ScreenPicture& picture, const std::uint8_t* samples, std::size_t count);
    // Finishes the files; after this the output is complete under its name.
    void finish();
    // Removes whatever was written (an error ended the run).
    void abandon();

private:
    void open_outputs();
    void write_frame(const std::vector<std::uint8_t>& yuv, const std::uint8_t* samples, std::size_t count);
    void convert(const ScreenPicture& picture, std::vector<std::uint8_t>& out);
    void write_video(const void* data, std::size_t n);
    void write_audio(const std::uint8_t* data, std::size_t n);

    std::string path_;
    std::string partial_;  // the encoder's output until it is finished
    RecordSize size_;
    bool encode_ = false;   // through ffmpeg
    bool chroma_444_ = true;
    std::uint32_t rate_hz_ = 0;
    std::vector<std::vector<std::uint8_t>> pending_;  // frames before the rate was known
    std::vector<std::uint8_t> frame_;
    std::vector<std::size_t> column_;  // source column of each output column
    std::FILE* video_ = nullptr;  // the .y4m file
    std::unique_ptr<WavWriter> wav_;
    // ffmpeg reads its two inputs in its own order (it wants some sound before it reads
    // on in the pictures): each pipe has a writer thread, so neither holds up the other.
    std::unique_ptr<PipeWriter> video_pipe_;
    std::unique_ptr<PipeWriter> audio_pipe_;
    std::vector<std::uint8_t> chunk_;
    pid_t ffmpeg_ = -1;
    bool finished_ = false;
};

}  // namespace host
