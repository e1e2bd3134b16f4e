// The recorder: YUV4MPEG2 and PCM, written or piped.
#include "host/recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/headless.h"

namespace host {

namespace {

// Turns a run of paletted pictures and 8-bit sound into a video, either as a .y4m and .wav pair
// written directly or through an ffmpeg child fed by two pipes. Pictures are converted to planar
// YUV and held in memory until the sample rate is known, because the outputs can be opened only
// then. From there each frame goes out as sound first, then picture. In the piped case a writer
// thread per pipe does the blocking writes, so the caller waits only when the video queue is full.
// A recording must be ended with finish(); one destroyed before that is abandoned and its output
// removed.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Looks through PATH for an executable file of this name. The constructor asks this so that a
// missing encoder is reported at once, instead of as exit status 127 from the child after frames
// were collected. An unset PATH counts as not found, and empty entries are skipped.
bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A pipe may accept only part of a chunk, so the loop moves on by what was taken until nothing is
// left. An interrupted call is simply repeated; any other failure, or a write of zero bytes,
// throws.
void write_all(int fd, const void* data, std::size_t n, const std::string& what) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw HostError("--record: cannot write " + what + ": " + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

PipeWriter::PipeWriter(int fd, std::size_t max_chunks)
    : fd_(fd), max_chunks_(max_chunks), thread_(&PipeWriter::run, this) {}

PipeWriter::~PipeWriter() { cancel(); }

// Blocks while the queue is full, which holds the producer to the reader's pace; a limit of 0
// means no bound. False means the pipe has failed and the chunk was dropped.
bool PipeWriter::push(std::vector<std::uint8_t> chunk) {
    std::unique_lock lock(mutex_);
    // A failure must end this wait too: the writer thread is gone by then, and nothing would make
    // room in a full queue.
    changed_.wait(lock, [this] { return failed_ || max_chunks_ == 0 || queue_.size() < max_chunks_; });
    if (failed_) return false;
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
}

void PipeWriter::run() {
    for (;;) {
        std::vector<std::uint8_t> chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            // An empty queue here means closing_ is set, so chunks queued before close() are all
            // written before the thread ends. Closing the descriptor afterwards is what gives the
            // reader its end of file.
            if (queue_.empty()) break;
            chunk = std::move(queue_.front());
            queue_.pop_front();
            // Wakes a push() waiting for room. The write below runs without the lock, so a slow
            // reader does not keep others from queueing.
            changed_.notify_all();
        }
        try {
            write_all(fd_, chunk.data(), chunk.size(), "a pipe");
        } catch (const HostError&) {
            const std::lock_guard lock(mutex_);
            failed_ = true;
            queue_.clear();
            changed_.notify_all();
            break;
        }
    }
    ::close(fd_);
}

// Lets the queue drain, joins the thread and tells whether every write succeeded. A second call
// finds the thread already joined and just repeats the result, so the destructor may follow an
// explicit close.
bool PipeWriter::close() {
    if (!thread_.joinable()) return !failed_;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return !failed_;
}

// Drops what is still queued, then closes. It cannot interrupt a write already blocked in the
// system, so the reader has to be reading or gone, or the join waits.
void PipeWriter::cancel() {
    {
        const std::lock_guard lock(mutex_);
        queue_.clear();
    }
    close();
}

RecordSize parse_record_size(const std::string& text) {
    RecordSize s;
    const auto x = text.find('x');
    auto number = [&](std::string_view v, int& out) {
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        return ec == std::errc{} && end == v.data() + v.size();
    };
    const std::string_view t = text;
    // The whole of both parts must be digits that from_chars accepts, so "960x720p" is refused.
    // 960x720 passes because 960 * 3 = 720 * 4 = 2880. A width divisible by 8 makes the height a
    // multiple of 6, so both are even, as the halved chroma planes need.
    if (x == std::string::npos || !number(t.substr(0, x), s.width) || !number(t.substr(x + 1), s.height) ||
        s.width < 8 || s.width > 7680 || s.width * 3 != s.height * 4 || s.width % 8 != 0)
        throw HostError("--record-size wants a 4:3 size WxH such as 960x720 or 320x240, not '" + text + "'");
    return s;
}

// Fixed-point conversion to limited-range YUV, with weights scaled by 256 and 128 added to round.
// White gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235; black gives 16. The u and v weights
// each add up to zero, so any grey gets 128 in both.
Yuv rgb_to_yuv(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
    const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v)};
}

Recorder::Recorder(const std::string& path, RecordSize size) : path_(path), size_(size) {
    if (ends_with(path, ".y4m")) {
        encode_ = false;
    } else if (ends_with(path, ".mp4") || ends_with(path, ".mkv")) {
        encode_ = true;
        chroma_444_ = false;  // what every player decodes
        if (!on_path("ffmpeg"))
            throw HostError("--record " + path + " needs ffmpeg to encode: install Debian's ffmpeg package "
                            "(or record to .y4m for a .y4m/.wav pair without it)");
    } else {
        throw HostError("--record wants a file ending in .mp4, .mkv or .y4m, not '" + path + "'");
    }
}

Recorder::~Recorder() {
    if (!finished_) abandon();
}

// The first rate is final and later calls do nothing. The rate goes into the WAV writer or
// ffmpeg's arguments, so the outputs are opened here and the waiting frames written before any new
// one.
void Recorder::set_rate(std::uint32_t rate_hz) {
    if (rate_hz_ != 0) return;
    rate_hz_ = rate_hz;
    open_outputs();
    // The frames before the rate was known were the dialogue: silence under them.
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> silence;
    for (const auto& yuv : pending_) {
        // The difference of two running totals, not a fixed count: at 44100 Hz a frame lasts about
        // 629.2 samples, and rounding each one alone would let the sound drift from the pictures.
        const auto n = static_cast<std::size_t>(samples_after(frame + 1, rate_hz_) - samples_after(frame, rate_hz_));
        // 0x80 is the midpoint of unsigned 8-bit samples, hence silence.
        silence.assign(n, 0x80);
        write_frame(yuv, silence.data(), n);
        ++frame;
    }
    pending_.clear();
}

void Recorder::open_outputs() {
    // The frame rate is the fraction 70086/1000, that is 70.086 pictures a second.
    const std::string header = "YUV4MPEG2 W" + std::to_string(size_.width) + " H" + std::to_string(size_.height) +
                               " F70086:1000 Ip A1:1 " + (chroma_444_ ? "C444" : "C420jpeg") + "\n";
    if (!encode_) {
        video_ = std::fopen(path_.c_str(), "wb");
        if (video_ == nullptr) throw HostError("--record: cannot write " + path_);
        wav_ = std::make_unique<WavWriter>(path_.substr(0, path_.size() - 4) + ".wav", rate_hz_);
        write_video(header.data(), header.size());
        return;
    }
    // ffmpeg reads the pictures on its standard input and the samples on descriptor 3.
    int video_pipe[2], audio_pipe[2];
    if (::pipe(video_pipe) != 0 || ::pipe(audio_pipe) != 0) throw HostError("--record: cannot make pipes");
    const std::filesystem::path out(path_);
    // Kept in the target's own directory so that the final rename stays on one file system:
    // out/game.mp4 is encoded as out/.game.mp4.partial.
    partial_ = (out.parent_path() / ("." + out.filename().string() + ".partial")).string();
    const bool mp4 = ends_with(path_, ".mp4");
    const std::string rate = std::to_string(rate_hz_);
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        // Little probing: both inputs say what they are, and a long probe of one pipe
        // would wait for data that comes only after the other pipe is read.
        "-probesize", "32", "-analyzeduration", "0", "-f", "yuv4mpegpipe", "-i", "pipe:0",
        "-probesize", "32", "-analyzeduration", "0", "-f", "u8", "-ar", rate, "-ac", "1", "-i", "pipe:3",
        "-map", "0:v", "-map", "1:a",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p",
        "-c:a", mp4 ? "aac" : "flac"};
    if (mp4) args.insert(args.end(), {"-b:a", "160k", "-movflags", "+faststart"});
    // The format must be named, since ffmpeg cannot tell it from a name ending in .partial.
    args.insert(args.end(), {"-f", mp4 ? "mp4" : "matroska", partial_});
    ffmpeg_ = ::fork();
    if (ffmpeg_ < 0) throw HostError("--record: cannot start ffmpeg");
    if (ffmpeg_ == 0) {
        ::dup2(video_pipe[0], 0);
        ::dup2(audio_pipe[0], 3);
        // The child must not keep the write ends, or it would never see the end of its own input.
        // With pipes 3,4 and 5,6, descriptor 3 is copied to 0 and 5 to 3, then 4, 5 and 6 are
        // closed; 0 and 3 stay.
        for (int fd : {video_pipe[0], video_pipe[1], audio_pipe[0], audio_pipe[1]})
            if (fd != 0 && fd != 3) ::close(fd);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("ffmpeg", argv.data());
        ::_exit(127);
    }
    ::close(video_pipe[0]);
    ::close(audio_pipe[0]);
    ::signal(SIGPIPE, SIG_IGN);  // a failing encoder shows as a write error, not a crash
    // At most 8 frames wait for the encoder, as each chunk is one frame. Sound is unbounded:
    // blocking on it could stall the pictures ffmpeg is waiting for. Each writer closes its
    // descriptor.
    video_pipe_ = std::make_unique<PipeWriter>(video_pipe[1], 8);
    audio_pipe_ = std::make_unique<PipeWriter>(audio_pipe[1], 0);
    write_video(header.data(), header.size());
}

// Fills out with the Y plane, then U, then V. At 960x720 in 4:2:0 that is 691200 + 2 * 172800 =
// 1036800 bytes. Colours are converted once per palette entry and looked up per pixel.
void Recorder::convert(const ScreenPicture& picture, std::vector<std::uint8_t>& out) {
    const auto w = static_cast<std::size_t>(size_.width);
    const auto h = static_cast<std::size_t>(size_.height);
    std::array<Yuv, 256> lut{};
    for (std::size_t i = 0; i < picture.palette.size() && i < lut.size(); ++i)
        lut[i] = rgb_to_yuv(picture.palette[i][0], picture.palette[i][1], picture.palette[i][2]);
    const auto sw = static_cast<std::size_t>(picture.width);
    const auto sh = static_cast<std::size_t>(picture.height);
    column_.resize(w);
    // The source column for each output column: from 320 to 960 wide, columns 0, 1 and 2 all read
    // source column 0.
    for (std::size_t x = 0; x < w; ++x) column_[x] = x * sw / w;
    const std::size_t plane = w * h;
    const std::size_t cw = chroma_444_ ? w : w / 2;
    const std::size_t chroma = chroma_444_ ? plane : plane / 4;
    out.resize(plane + 2 * chroma);
    std::uint8_t* y_plane = out.data();
    std::uint8_t* u_plane = y_plane + plane;
    std::uint8_t* v_plane = u_plane + chroma;
    const auto source_row = [&](std::size_t y) { return picture.pixels.data() + (y * sh / h) * sw; };

    // Nearest-neighbour scaling repeats source rows: each is converted once and copied.
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* yr = y_plane + y * w;
        if (y > 0 && source_row(y) == source_row(y - 1)) {
            std::memcpy(yr, yr - w, w);
            continue;
        }
        const std::uint8_t* src = source_row(y);
        for (std::size_t x = 0; x < w; ++x) yr[x] = lut[src[column_[x]]].y;
    }
    const std::size_t chroma_rows = chroma_444_ ? h : h / 2;
    for (std::size_t cy = 0; cy < chroma_rows; ++cy) {
        std::uint8_t* ur = u_plane + cy * cw;
        std::uint8_t* vr = v_plane + cy * cw;
        const std::size_t y0 = chroma_444_ ? cy : 2 * cy;
        const std::size_t y1 = chroma_444_ ? cy : 2 * cy + 1;
        if (cy > 0) {
            const std::size_t p0 = chroma_444_ ? cy - 1 : 2 * cy - 2;
            const std::size_t p1 = chroma_444_ ? cy - 1 : 2 * cy - 1;
            // A chroma row may be copied only if both picture rows under it come from the same
            // source rows as the pair before.
            if (source_row(y0) == source_row(p0) && source_row(y1) == source_row(p1)) {
                std::memcpy(ur, ur - cw, cw);
                std::memcpy(vr, vr - cw, cw);
                continue;
            }
        }
        const std::uint8_t* a = source_row(y0);
        const std::uint8_t* b = source_row(y1);
        if (chroma_444_) {
            for (std::size_t x = 0; x < w; ++x) {
                const Yuv& c = lut[a[column_[x]]];
                ur[x] = c.u;
                vr[x] = c.v;
            }
            continue;
        }
        // 4:2:0: each chroma sample the mean of its 2 x 2 pixels.
        for (std::size_t x = 0; x < cw; ++x) {
            const Yuv& p = lut[a[column_[2 * x]]];
            const Yuv& q = lut[a[column_[2 * x + 1]]];
            const Yuv& r = lut[b[column_[2 * x]]];
            const Yuv& t = lut[b[column_[2 * x + 1]]];
            // Adding 2 rounds to nearest: 100, 100, 101 and 101 give 404 / 4 = 101.
            ur[x] = static_cast<std::uint8_t>((p.u + q.u + r.u + t.u + 2) / 4);
            vr[x] = static_cast<std::uint8_t>((p.v + q.v + r.v + t.v + 2) / 4);
        }
    }
}

void Recorder::add_frame(const ScreenPicture& picture, const std::uint8_t* samples, std::size_t count) {
    // Until the rate is set the samples passed in are ignored; set_rate() puts silence under these
    // frames.
    if (rate_hz_ == 0) {
        pending_.emplace_back();
        convert(picture, pending_.back());
        return;
    }
    convert(picture, frame_);
    write_frame(frame_, samples, count);
}

void Recorder::write_frame(const std::vector<std::uint8_t>& yuv, const std::uint8_t* samples, std::size_t count) {
    static const char frame_header[] = "FRAME\n";
    write_audio(samples, count);  // queued first: the encoder may want sound before pictures
    write_video(frame_header, sizeof frame_header - 1);
    write_video(yuv.data(), yuv.size());
    if (video_pipe_) {
        // Header and planes go as one chunk, so the queue limit counts frames. The stream header,
        // left in chunk_ by open_outputs(), travels with the first.
        if (!video_pipe_->push(std::move(chunk_))) throw HostError("--record: ffmpeg stopped reading the video of " + path_);
        chunk_.clear();
    }
}

void Recorder::write_video(const void* data, std::size_t n) {
    if (video_pipe_) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        chunk_.insert(chunk_.end(), p, p + n);
        return;
    }
    if (std::fwrite(data, 1, n, video_) != n) throw HostError("--record: cannot write the video of " + path_);
}

void Recorder::write_audio(const std::uint8_t* data, std::size_t n) {
    if (wav_) wav_->write(data, n);
    if (audio_pipe_ && n > 0 && !audio_pipe_->push({data, data + n}))
        throw HostError("--record: ffmpeg stopped reading the audio of " + path_);
}

void Recorder::finish() {
    if (finished_) return;
    if (rate_hz_ == 0) set_rate(44100);  // nothing set a rate: a silent track at CD rate
    // Set before the steps that can throw, so the destructor does not abandon afterwards; the
    // ffmpeg branch removes its partial file itself.
    finished_ = true;
    if (!encode_) {
        const bool video_ok = std::fclose(video_) == 0;
        video_ = nullptr;
        wav_->finish();
        if (!video_ok) throw HostError("--record: cannot finish " + path_);
        return;
    }
    // Both pipes must be closed before the wait below, because ffmpeg ends only after reaching the
    // end of its inputs.
    const bool video_ok = video_pipe_->close();
    const bool audio_ok = audio_pipe_->close();
    int status = 0;
    ::waitpid(ffmpeg_, &status, 0);
    ffmpeg_ = -1;
    if (!video_ok || !audio_ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::unlink(partial_.c_str());
        throw HostError("--record: ffmpeg could not encode " + path_);
    }
    // The target name is touched only after a successful encode, so a failed one leaves an earlier
    // file there as it was.
    if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
        ::unlink(partial_.c_str());
        throw HostError("--record: cannot move the video to " + path_);
    }
}

void Recorder::abandon() {
    finished_ = true;
    if (video_ != nullptr) std::fclose(video_);
    video_ = nullptr;
    // The child is signalled before the pipes are cancelled: a writer blocked on a full pipe gets
    // a write error once the reader is gone, and its thread can then be joined.
    if (ffmpeg_ > 0) {
        ::kill(ffmpeg_, SIGTERM);
        if (video_pipe_) video_pipe_->cancel();
        if (audio_pipe_) audio_pipe_->cancel();
        ::waitpid(ffmpeg_, nullptr, 0);
        ffmpeg_ = -1;
    }
    if (!partial_.empty()) ::unlink(partial_.c_str());
    // Without a rate nothing was opened, so files already under these names are left alone.
    if (!encode_ && rate_hz_ != 0) {
        wav_.reset();
        ::unlink(path_.c_str());
        ::unlink((path_.substr(0, path_.size() - 4) + ".wav").c_str());
    }
}

}  // namespace host
