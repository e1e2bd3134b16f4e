// SPDX-License-Identifier: GPL-2.0-or-later
// The recorder: YUV4MPEG2 and PCM, written or piped.
#include "host/capture/recorder.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/errors.h"
#include "host/headless/headless.h"
#include "host/signals.h"
#include "machine/vga_clock.h"

namespace host {

namespace {

using namespace std::chrono_literals;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- the recorder

Recorder::Recorder(const std::string& path, RecordSize size, bool force) : path_(path), size_(size) {
    if (ends_with(path, ".y4m")) {
        encode_ = false;
    } else if (ends_with(path, ".mp4") || ends_with(path, ".mkv")) {
        encode_ = true;
        chroma_444_ = false;  // what every player decodes
        if (!platform::on_path("ffmpeg"))
            throw HostError("--record " + path + " needs ffmpeg to encode: " + platform::how_to_get_ffmpeg() +
                            " (or record to .y4m for a .y4m/.wav pair without it)");
    } else {
        throw HostError("--record wants a file ending in .mp4, .mkv or .y4m, not '" + path + "'");
    }
    const std::string header = "YUV4MPEG2 W" + std::to_string(size_.width) + " H" + std::to_string(size_.height) +
                               " F" + std::to_string(machine::vga_refresh().num) + ":" +
                               std::to_string(machine::vga_refresh().den) + " Ip A1:1 " +
                               (chroma_444_ ? "C444" : "C420jpeg") + "\n";
    if (!encode_) {
        const std::string wav_path = path_.substr(0, path_.size() - 4) + ".wav";
        video_ = std::make_unique<CaptureFile>(path_, force);
        wav_ = std::make_unique<CaptureFile>(wav_path, force);
        video_->write(header.data(), header.size());
        const std::array<std::uint8_t, 44> room{};  // the header, once the sizes are known
        wav_->write(room.data(), room.size());
        y4m_ = std::make_unique<Y4mVideo>(*video_, size_, header.size());
        return;
    }
    video_ = std::make_unique<CaptureFile>(path_, force);
    // Up to 32 MB of pictures (or one frame, if larger) wait in memory for the pipe; more
    // wait on disk only while the encoder wants sound before it reads on.
    video_feed_ = std::make_unique<PipeFeed>("video of " + path_, std::size_t{32} << 20);
    audio_feed_ = std::make_unique<PipeFeed>("audio of " + path_, std::size_t{4} << 20);
    push_video({header.begin(), header.end()});
}

Recorder::~Recorder() {
    if (!finished_) abandon();
}

void Recorder::set_rate(std::uint32_t rate_hz) {
    if (rate_hz_ != 0 || rate_hz == 0) return;
    rate_hz_ = rate_hz;
    // The frames before the rate was known were the dialogue: silence under them.
    const auto silence = static_cast<std::size_t>(samples_after(silent_frames_, rate_hz_));
    if (encode_) {
        start_encoder();
        if (silence > 0) push_audio(std::vector<std::uint8_t>(silence, 0x80));
        replay_early_frames();
        return;
    }
    const std::vector<std::uint8_t> quiet(silence, 0x80);
    wav_->write(quiet.data(), quiet.size());
    wav_samples_ += silence;
}

void Recorder::start_encoder() {
    // ffmpeg reads the pictures and the samples from two pipes and writes into the
    // temporary file we created, handed over to it (platform::start_child).
    encoder_log_ = platform::scratch_stream();
    const bool mp4 = ends_with(path_, ".mp4");
    const std::string rate = std::to_string(rate_hz_);
    platform::ChildStart start;
    start.program = "ffmpeg";
    // One option and its value together, grouped as ffmpeg reads them.
    // clang-format off
    start.args = {
        "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        // Little probing: both inputs say what they are, and a long probe of one pipe
        // would wait for data that comes only after the other pipe is read.
        "-probesize", "32", "-analyzeduration", "0", "-f", "yuv4mpegpipe", "-i", "{video}",
        "-probesize", "32", "-analyzeduration", "0", "-f", "u8", "-ar", rate, "-ac", "1", "-i", "{audio}",
        "-map", "0:v", "-map", "1:a",
        // A fixed thread count: x264's output depends on it, and the same script must give
        // the same file on every machine.
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p", "-threads", "4",
        // The pictures are BT.601 studio range: say so, or players take them for BT.709.
        "-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m",
        "-color_range", "tv",
        // Players expect 48 kHz, not the 4 to 20 kHz of the mixer.
        "-c:a", mp4 ? "aac" : "flac", "-ar", "48000",
        "-flags", "+bitexact", "-fflags", "+bitexact"};
    // clang-format on
    if (mp4) start.args.insert(start.args.end(), {"-b:a", "160k", "-movflags", "+faststart"});
    start.args.insert(start.args.end(), {"-f", mp4 ? "mp4" : "matroska", "{output}"});
    start.output_fd = video_->fd();
    start.log_fd = encoder_log_ != nullptr ? ::fileno(encoder_log_) : -1;

    platform::Child child;
    if (!platform::start_child(start, child))
        throw HostError(std::string("--record: cannot start ffmpeg: ") + std::strerror(errno));
    ffmpeg_ = child.process;
    encoder_output_name_ = child.output_name;
    video_feed_->start(std::move(child.video));
    audio_feed_->start(std::move(child.audio));
}

void Recorder::push_video(std::vector<std::uint8_t> chunk) {
    if (!video_feed_->push(std::move(chunk), [this] { return audio_feed_->starving(); })) encoder_failed();
}

void Recorder::push_audio(std::vector<std::uint8_t> chunk) {
    if (!audio_feed_->push(std::move(chunk), [this] { return video_feed_->starving(); })) encoder_failed();
}

// Waits for ffmpeg to end (up to a grace period when `wait_for_it` is false, then it is
// killed); returns how it ended.
platform::ChildEnd Recorder::reap_encoder(bool wait_for_it) {
    platform::ChildEnd end;
    const auto give_up = std::chrono::steady_clock::now() + 1500ms;
    for (bool killed = false;;) {
        end = platform::poll_child(ffmpeg_);
        if (end.ended) break;
        if (wait_for_it) {
            end_now_if_signalled();
        } else if (!killed && std::chrono::steady_clock::now() > give_up) {
            platform::stop_child(ffmpeg_, true);
            killed = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    ffmpeg_ = -1;
    encoder_end_ = end;
    return end;
}

// ffmpeg stopped reading or failed: its own last message says why.
void Recorder::encoder_failed() {
    video_feed_->cancel();
    audio_feed_->cancel();
    if (ffmpeg_ != -1) reap_encoder(false);
    const platform::ChildEnd end = encoder_end_;
    std::string reason;
    if (encoder_log_ != nullptr) {
        std::rewind(encoder_log_);
        char line[512];
        while (std::fgets(line, sizeof line, encoder_log_) != nullptr) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
            if (!l.empty()) reason = l;
        }
        // The output is ours, handed over (as a descriptor on Linux): name it as the user did.
        const std::string& handed = encoder_output_name_;
        for (std::size_t at = 0; !handed.empty() && (at = reason.find(handed, at)) != std::string::npos;
             at += path_.size())
            reason.replace(at, handed.size(), path_);
    }
    if (reason.empty()) {
        if (!end.signalled && end.code == 127) reason = "ffmpeg could not be started";
        else if (end.signalled) reason = std::string("ffmpeg was killed by signal ") + std::to_string(end.code);
        else reason = "ffmpeg stopped reading its input";
    }
    video_->discard();
    finished_ = true;
    throw HostError("--record: cannot encode " + path_ + ": " + reason);
}

void Recorder::stop_encoder() {
    // The pipes first: a writer is never left inside a write, and ffmpeg sees both inputs end.
    if (video_feed_) video_feed_->cancel();
    if (audio_feed_) audio_feed_->cancel();
    if (ffmpeg_ != -1) {
        platform::stop_child(ffmpeg_, false);
        reap_encoder(false);
    }
}

void Recorder::convert(const ScreenPicture& picture, std::vector<std::uint8_t>& out) {
    to_yuv_frame(picture, size_, chroma_444_, column_, out);
}

void Recorder::add_frame(const ScreenPicture& picture, const std::uint8_t* samples, std::size_t count) {
    static constexpr char frame_header[] = "FRAME\n";
    if (rate_hz_ == 0) {
        ++silent_frames_;
        count = 0;  // none are due before the rate is known
    }
    if (!encode_) {
        wav_->write(samples, count);
        wav_samples_ += count;
        y4m_->add(picture);
        return;
    }
    if (rate_hz_ == 0) {
        keep_early_frame(picture);
        return;
    }
    // The sound first: the encoder may want it before it reads on in the pictures.
    if (count > 0) push_audio({samples, samples + count});
    std::vector<std::uint8_t> chunk(frame_header, frame_header + sizeof frame_header - 1);
    convert(picture, frame_);
    chunk.insert(chunk.end(), frame_.begin(), frame_.end());
    push_video(std::move(chunk));
}

// The encoder starts once the audio rate is known. The pictures before it wait on disk as
// they are (a few hundred kilobytes each, whatever the recording's size), in a file with
// no name, and are scaled and sent when it starts.
void Recorder::keep_early_frame(const ScreenPicture& picture) {
    if (early_fd_ < 0) early_fd_ = unnamed_temp_file();
    const std::array<std::uint32_t, 3> head{static_cast<std::uint32_t>(picture.width),
                                            static_cast<std::uint32_t>(picture.height),
                                            static_cast<std::uint32_t>(picture.palette.size())};
    const auto put = [&](const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (n > 0) {
            const long long w = platform::write_at(early_fd_, p, n, early_bytes_);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                throw HostError("--record: cannot keep the first frames of " + path_ +
                                " in a temporary file: " + std::strerror(w < 0 ? errno : ENOSPC));
            p += w;
            n -= static_cast<std::size_t>(w);
            early_bytes_ += static_cast<std::uint64_t>(w);
        }
    };
    put(head.data(), sizeof head);
    put(picture.palette.data(), picture.palette.size() * 3);
    put(picture.pixels.data(), picture.pixels.size());
}

void Recorder::replay_early_frames() {
    if (early_fd_ < 0) return;
    static constexpr char frame_header[] = "FRAME\n";
    ScreenPicture picture;
    std::uint64_t at = 0;
    const auto get = [&](void* data, std::size_t n) {
        const long long r = platform::read_at(early_fd_, data, n, at);
        if (r != static_cast<long long>(n))
            throw HostError("--record: cannot read back the first frames of " + path_ + ": " +
                            std::strerror(r < 0 ? errno : EIO));
        at += n;
    };
    while (at < early_bytes_) {
        std::array<std::uint32_t, 3> head{};
        get(head.data(), sizeof head);
        picture.width = static_cast<int>(head[0]);
        picture.height = static_cast<int>(head[1]);
        picture.palette.resize(head[2]);
        picture.pixels.resize(std::size_t{head[0]} * head[1]);
        get(picture.palette.data(), picture.palette.size() * 3);
        get(picture.pixels.data(), picture.pixels.size());
        std::vector<std::uint8_t> chunk(frame_header, frame_header + sizeof frame_header - 1);
        convert(picture, frame_);
        chunk.insert(chunk.end(), frame_.begin(), frame_.end());
        push_video(std::move(chunk));
    }
    ::close(early_fd_);
    early_fd_ = -1;
}

void Recorder::finish() {
    if (finished_) return;
    if (rate_hz_ == 0) set_rate(44100);  // nothing set a rate: a silent track at CD rate
    if (!encode_) {
        y4m_->finish();
        // RIFF WAVE, PCM, mono, 8 bits; chunks are padded to even sizes.
        if (wav_samples_ & 1) {
            const std::uint8_t pad = 0x80;
            wav_->write(&pad, 1);
        }
        const auto data_bytes = static_cast<std::uint32_t>(wav_samples_ + (wav_samples_ & 1));
        std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0, 0, 0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                                       ' ', 16,  0,   0,   0, 1, 0,   1,   0,   0,   0,   0,   0,   0,   0,
                                       0,   0,   1,   0,   8, 0, 'd', 'a', 't', 'a', 0,   0,   0,   0};
        const auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put32(4, 36 + data_bytes);
        put32(24, rate_hz_);
        put32(28, rate_hz_);  // bytes a second: one byte a sample
        put32(40, static_cast<std::uint32_t>(wav_samples_));
        wav_->write_at(0, h.data(), h.size());
        // Both or neither: the pair appears together.
        wav_->flush();
        video_->flush();
        wav_->commit();
        try {
            video_->commit();
        } catch (const HostError&) {
            ::unlink(wav_->path().c_str());
            finished_ = true;
            throw;
        }
        finished_ = true;
        return;
    }
    video_feed_->request_close();
    audio_feed_->request_close();
    const bool video_ok = video_feed_->wait_closed();
    const bool audio_ok = audio_feed_->wait_closed();
    if (!video_ok || !audio_ok) encoder_failed();
    const platform::ChildEnd end = reap_encoder(true);
    if (end.signalled || end.code != 0) encoder_failed();
    finished_ = true;
    video_->commit();
    if (encoder_log_ != nullptr) std::fclose(encoder_log_);
    encoder_log_ = nullptr;
}

void Recorder::abandon() {
    finished_ = true;
    if (early_fd_ >= 0) ::close(early_fd_);
    early_fd_ = -1;
    if (encode_) stop_encoder();
    if (y4m_) y4m_->stop();  // before its file goes
    if (video_) video_->discard();
    if (wav_) wav_->discard();
    if (encoder_log_ != nullptr) std::fclose(encoder_log_);
    encoder_log_ = nullptr;
}

}  // namespace host
