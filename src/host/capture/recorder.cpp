// The recorder: YUV4MPEG2 and PCM, written or piped.
#include "host/capture/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/headless/headless.h"
#include "host/signals.h"

namespace host {

namespace {

using namespace std::chrono_literals;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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

// A signal noted while the recorder waits (for a pipe, for the encoder) ends the run as
// it would at the next retrace.
void end_on_signal() {
    if (const int sig = pending_signal.exchange(0); sig != 0) throw EndNow{128 + sig};
}

mode_t file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The writer threads take no signals: the handlers run on the main thread, and a reader
// that goes away shows as EPIPE on the write instead of killing the program.
std::thread quiet_thread(void (PipeFeed::*run)(), PipeFeed* feed) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread t(run, feed);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

// A private file that has no name: gone with the program however it ends.
int unnamed_temp_file() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/.starwriter-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw HostError("--record: cannot create a temporary file in " + dir + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

// ---- the output files

CaptureFile::CaptureFile(std::string path, bool force) : path_(std::move(path)), force_(force) {
    struct stat st {};
    // A FIFO or a device (a pipe into another program, /dev/null) is written into as it is:
    // it holds nothing to lose, and there is nothing to rename.
    if (::stat(path_.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) fail("open", errno);
            end_on_signal();
        }
        stream_ = true;
        buffer_.reserve(1 << 16);
        return;
    }
    if (::lstat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw HostError("--record: " + path_ + " is a directory");
        if (!force_) throw HostError("--record: " + path_ + " exists (add --force to overwrite)");
    } else if (errno != ENOENT) {
        fail("check", errno);
    }
    const std::filesystem::path p(path_);
    const std::filesystem::path dir = p.parent_path();
    temp_ = ((dir.empty() ? std::filesystem::path(".") : dir) / ("." + p.filename().string() + ".XXXXXX.partial")).string();
    // mkostemps creates the file exclusively (O_CREAT | O_EXCL): a planted name or link
    // makes it pick another name, never write through it.
    fd_ = ::mkostemps(temp_.data(), 8, O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        temp_.clear();
        throw HostError("--record: cannot create " + path_ + ": " + std::strerror(error));
    }
    remove_on_emergency_exit(temp_);
    buffer_.reserve(1 << 16);
}

CaptureFile::~CaptureFile() { discard(); }

void CaptureFile::fail(const char* doing, int error) const {
    throw HostError(std::string("--record: cannot ") + doing + " " + path_ + ": " + std::strerror(error));
}

void CaptureFile::write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + n <= buffer_.capacity()) {
        buffer_.insert(buffer_.end(), p, p + n);
        return;
    }
    flush();
    if (n < buffer_.capacity()) {
        buffer_.insert(buffer_.end(), p, p + n);
        return;
    }
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) {
            end_on_signal();
            continue;
        }
        if (w < 0) fail("write", errno);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void CaptureFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (w < 0 && errno == EINTR) {
            end_on_signal();
            continue;
        }
        if (w < 0) fail("write", errno);
        done += static_cast<std::size_t>(w);
    }
    buffer_.clear();
}

void CaptureFile::write_at(std::uint64_t offset, const void* data, std::size_t n) {
    flush();
    if (stream_) return;  // gone past: a reader of a stream takes the sizes as they came
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("write", w < 0 ? errno : ENOSPC);
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
}

void CaptureFile::commit() {
    flush();
    if (stream_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("write", errno);
        return;
    }
    if (::fchmod(fd_, file_mode()) != 0) fail("write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("write", errno);
    int result = 0;
    if (force_) {
        // rename replaces a link under the final name, never what it points to.
        result = std::rename(temp_.c_str(), path_.c_str());
    } else {
        result = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            result = ::link(temp_.c_str(), path_.c_str());
            if (result == 0) ::unlink(temp_.c_str());
        }
    }
    if (result == 0) forget_on_emergency_exit(temp_);
    if (result != 0) {
        const int error = errno;
        discard();
        if (error == EEXIST) throw HostError("--record: " + path_ + " exists (add --force to overwrite)");
        fail("write", error);
    }
    temp_.clear();
}

void CaptureFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        forget_on_emergency_exit(temp_);
    }
    temp_.clear();
}

// ---- the pipes into the encoder

PipeFeed::PipeFeed(std::string what, std::size_t memory_limit_bytes)
    : what_(std::move(what)), limit_(memory_limit_bytes) {
    spill_fd_ = unnamed_temp_file();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw HostError(std::string("--record: cannot make an event: ") + std::strerror(errno));
}

PipeFeed::~PipeFeed() {
    cancel();
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_fd_);
    ::close(spill_fd_);
}

void PipeFeed::start(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        const std::lock_guard lock(mutex_);
        fd_ = fd;
        started_ = true;
        spilling_ = spill_read_ < spill_end_;  // what waits on disk goes first
    }
    thread_ = quiet_thread(&PipeFeed::run, this);
}

void PipeFeed::spill(const std::vector<std::uint8_t>& chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t w = ::pwrite(spill_fd_, chunk.data() + done, chunk.size() - done,
                                   static_cast<off_t>(spill_end_ + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            throw HostError("--record: cannot keep the " + what_ + " in a temporary file: " +
                            std::strerror(w < 0 ? errno : ENOSPC));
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
        if (waited) end_on_signal();
    }
}

bool PipeFeed::starving() {
    const std::lock_guard lock(mutex_);
    if (!started_ || done_ || !queue_.empty() || in_hand_ || spill_read_ < spill_end_) return false;
    int unread = 0;
    return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

bool PipeFeed::write_out(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return false;
        // The pipe is full: wait for room, or for cancel.
        std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
    }
    return true;
}

void PipeFeed::run() {
    std::vector<std::uint8_t> piece;
    for (;;) {
        bool from_disk = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return cancelled_ || closing_ || !queue_.empty() || spill_read_ < spill_end_; });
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
            const ssize_t r = ::pread(spill_fd_, piece.data(), piece.size(), static_cast<off_t>(spill_read_));
            ok = r == static_cast<ssize_t>(piece.size());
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
                if (::ftruncate(spill_fd_, 0) != 0) {
                    // Not shortened: it is simply written over from the start.
                }
                spilling_ = false;
            }
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    ::close(fd_);
    fd_ = -1;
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
        if (changed_.wait_for(lock, 20ms) == std::cv_status::timeout) end_on_signal();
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
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is full: the writer is being woken already.
    }
    // The writer never blocks in write(): it returns from poll() on the event.
    if (thread_.joinable()) thread_.join();
}

// ---- sizes and colours

RecordSize parse_record_size(const std::string& text) {
    RecordSize s;
    const auto x = text.find('x');
    auto number = [&](std::string_view v, int& out) {
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        return ec == std::errc{} && end == v.data() + v.size();
    };
    const std::string_view t = text;
    if (x == std::string::npos || !number(t.substr(0, x), s.width) || !number(t.substr(x + 1), s.height) ||
        s.width < 8 || s.width > 7680 || s.width * 3 != s.height * 4 || s.width % 8 != 0)
        throw HostError("--record-size wants a 4:3 size WxH such as 960x720 or 320x240, not '" + text + "'");
    return s;
}

Yuv rgb_to_yuv(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
    const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v)};
}

// ---- the recorder

Recorder::Recorder(const std::string& path, RecordSize size, bool force) : path_(path), size_(size) {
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
    const std::string header = "YUV4MPEG2 W" + std::to_string(size_.width) + " H" + std::to_string(size_.height) +
                               " F" + std::to_string(machine::vga_refresh().num) + ":" +
                               std::to_string(machine::vga_refresh().den) + " Ip A1:1 " + (chroma_444_ ? "C444" : "C420jpeg") + "\n";
    if (!encode_) {
        const std::string wav_path = path_.substr(0, path_.size() - 4) + ".wav";
        video_ = std::make_unique<CaptureFile>(path_, force);
        wav_ = std::make_unique<CaptureFile>(wav_path, force);
        video_->write(header.data(), header.size());
        const std::array<std::uint8_t, 44> room{};  // the header, once the sizes are known
        wav_->write(room.data(), room.size());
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
    // ffmpeg reads the pictures on its standard input and the samples on descriptor 3, and
    // writes into the temporary file we created, handed over as descriptor 4.
    int video_pipe[2], audio_pipe[2];
    if (::pipe2(video_pipe, O_CLOEXEC) != 0) throw HostError(std::string("--record: cannot make a pipe: ") + std::strerror(errno));
    if (::pipe2(audio_pipe, O_CLOEXEC) != 0) {
        ::close(video_pipe[0]);
        ::close(video_pipe[1]);
        throw HostError(std::string("--record: cannot make a pipe: ") + std::strerror(errno));
    }
    encoder_log_ = std::tmpfile();
    const bool mp4 = ends_with(path_, ".mp4");
    const std::string rate = std::to_string(rate_hz_);
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        // Little probing: both inputs say what they are, and a long probe of one pipe
        // would wait for data that comes only after the other pipe is read.
        "-probesize", "32", "-analyzeduration", "0", "-f", "yuv4mpegpipe", "-i", "pipe:0",
        "-probesize", "32", "-analyzeduration", "0", "-f", "u8", "-ar", rate, "-ac", "1", "-i", "pipe:3",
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
    if (mp4) args.insert(args.end(), {"-b:a", "160k", "-movflags", "+faststart"});
    args.insert(args.end(), {"-f", mp4 ? "mp4" : "matroska", "/dev/fd/4"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int log_fd = encoder_log_ != nullptr ? ::fileno(encoder_log_) : -1;
    const pid_t parent = ::getpid();

    ffmpeg_ = ::fork();
    if (ffmpeg_ < 0) {
        const int error = errno;
        for (int fd : {video_pipe[0], video_pipe[1], audio_pipe[0], audio_pipe[1]}) ::close(fd);
        throw HostError(std::string("--record: cannot start ffmpeg: ") + std::strerror(error));
    }
    if (ffmpeg_ == 0) {
        // A group of its own, so a Ctrl+C at the terminal reaches only us and we stop it;
        // and it dies with us if we are killed.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A file grown past the size limit should fail ffmpeg's write, which says so.
        ::signal(SIGXFSZ, SIG_IGN);
        // Out of the way of 0..4 first, then into place (dup2 clears close-on-exec).
        const int v = ::fcntl(video_pipe[0], F_DUPFD, 10);
        const int a = ::fcntl(audio_pipe[0], F_DUPFD, 10);
        const int o = ::fcntl(video_->fd(), F_DUPFD, 10);
        const int l = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD, 10) : ::open("/dev/null", O_WRONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        if (v < 0 || a < 0 || o < 0 || l < 0 || null < 0) ::_exit(127);
        ::dup2(v, 0);
        ::dup2(null, 1);
        ::dup2(l, 2);
        ::dup2(a, 3);
        ::dup2(o, 4);
        for (int fd : {v, a, o, l, null}) ::close(fd);
        ::execvp("ffmpeg", argv.data());
        ::_exit(127);
    }
    ::close(video_pipe[0]);
    ::close(audio_pipe[0]);
    video_feed_->start(video_pipe[1]);
    audio_feed_->start(audio_pipe[1]);
}

void Recorder::push_video(std::vector<std::uint8_t> chunk) {
    if (!video_feed_->push(std::move(chunk), [this] { return audio_feed_->starving(); })) encoder_failed();
}

void Recorder::push_audio(std::vector<std::uint8_t> chunk) {
    if (!audio_feed_->push(std::move(chunk), [this] { return video_feed_->starving(); })) encoder_failed();
}

// Waits for ffmpeg to end (up to a grace period when `wait_for_it` is false, then it is
// killed); returns its wait status.
int Recorder::reap_encoder(bool wait_for_it) {
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 1500ms;
    for (bool killed = false;;) {
        const pid_t r = ::waitpid(ffmpeg_, &status, WNOHANG);
        if (r == ffmpeg_ || (r < 0 && errno != EINTR)) break;
        if (wait_for_it) {
            end_on_signal();
        } else if (!killed && std::chrono::steady_clock::now() > give_up) {
            ::kill(ffmpeg_, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    ffmpeg_ = -1;
    encoder_status_ = status;
    return status;
}

// ffmpeg stopped reading or failed: its own last message says why.
void Recorder::encoder_failed() {
    video_feed_->cancel();
    audio_feed_->cancel();
    if (ffmpeg_ > 0) reap_encoder(false);
    const int status = encoder_status_;
    std::string reason;
    if (encoder_log_ != nullptr) {
        std::rewind(encoder_log_);
        char line[512];
        while (std::fgets(line, sizeof line, encoder_log_) != nullptr) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
            if (!l.empty()) reason = l;
        }
        // The output is ours, handed over as a descriptor: name it as the user did.
        for (std::size_t at = 0; (at = reason.find("/dev/fd/4", at)) != std::string::npos; at += path_.size())
            reason.replace(at, 9, path_);
    }
    if (reason.empty()) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) reason = "ffmpeg could not be started";
        else if (WIFSIGNALED(status)) reason = std::string("ffmpeg was killed by signal ") + std::to_string(WTERMSIG(status));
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
    if (ffmpeg_ > 0) {
        ::kill(ffmpeg_, SIGTERM);
        reap_encoder(false);
    }
}

void Recorder::convert(const ScreenPicture& picture, std::vector<std::uint8_t>& out) {
    const auto w = static_cast<std::size_t>(size_.width);
    const auto h = static_cast<std::size_t>(size_.height);
    std::array<Yuv, 256> lut{};
    for (std::size_t i = 0; i < picture.palette.size() && i < lut.size(); ++i)
        lut[i] = rgb_to_yuv(picture.palette[i][0], picture.palette[i][1], picture.palette[i][2]);
    const auto sw = static_cast<std::size_t>(picture.width);
    const auto sh = static_cast<std::size_t>(picture.height);
    column_.resize(w);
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
            ur[x] = static_cast<std::uint8_t>((p.u + q.u + r.u + t.u + 2) / 4);
            vr[x] = static_cast<std::uint8_t>((p.v + q.v + r.v + t.v + 2) / 4);
        }
    }
}

void Recorder::add_frame(const ScreenPicture& picture, const std::uint8_t* samples, std::size_t count) {
    static constexpr char frame_header[] = "FRAME\n";
    if (rate_hz_ == 0) {
        ++silent_frames_;
        count = 0;  // none are due before the rate is known
    }
    if (!encode_) {
        convert(picture, frame_);
        wav_->write(samples, count);
        wav_samples_ += count;
        video_->write(frame_header, sizeof frame_header - 1);
        video_->write(frame_.data(), frame_.size());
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
            const ssize_t w = ::pwrite(early_fd_, p, n, static_cast<off_t>(early_bytes_));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                throw HostError("--record: cannot keep the first frames of " + path_ + " in a temporary file: " +
                                std::strerror(w < 0 ? errno : ENOSPC));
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
        const ssize_t r = ::pread(early_fd_, data, n, static_cast<off_t>(at));
        if (r != static_cast<ssize_t>(n))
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
        // RIFF WAVE, PCM, mono, 8 bits; chunks are padded to even sizes.
        if (wav_samples_ & 1) {
            const std::uint8_t pad = 0x80;
            wav_->write(&pad, 1);
        }
        const auto data_bytes = static_cast<std::uint32_t>(wav_samples_ + (wav_samples_ & 1));
        std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0,
                                       'd', 'a', 't', 'a', 0, 0, 0, 0};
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
    const int status = reap_encoder(true);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) encoder_failed();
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
    if (video_) video_->discard();
    if (wav_) wav_->discard();
    if (encoder_log_ != nullptr) std::fclose(encoder_log_);
    encoder_log_ = nullptr;
}

}  // namespace host
