// SPDX-License-Identifier: GPL-2.0-or-later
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

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/capture/capture_file.h"
#include "host/capture/frame_sinks.h"
#include "host/capture/pipe_feed.h"
#include "host/capture/video_frame.h"
#include "host/capture/y4m_video.h"
#include "host/platform/platform.h"

namespace host {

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
    platform::ChildEnd reap_encoder(bool wait_for_it);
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
    std::unique_ptr<Y4mVideo> y4m_;     // the frames of a .y4m, into video_
    std::uint64_t wav_samples_ = 0;
    std::unique_ptr<PipeFeed> video_feed_;
    std::unique_ptr<PipeFeed> audio_feed_;
    std::FILE* encoder_log_ = nullptr;  // ffmpeg's messages, for the reason of a failure
    std::intptr_t ffmpeg_ = -1;         // its process (platform.h)
    platform::ChildEnd encoder_end_;    // how ffmpeg ended, once it has
    std::string encoder_output_name_;   // the name ffmpeg knows our output by
    bool finished_ = false;
};

}  // namespace host
