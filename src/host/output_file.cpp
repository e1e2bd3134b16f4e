// SPDX-License-Identifier: GPL-2.0-or-later
// The output files: checking the name, the temporary file, the buffered writes and putting
// the finished file in place, on the platform's file calls (host/platform/files.h).
#include "host/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/platform/files.h"
#include "host/signals.h"

namespace host {

namespace {

namespace platform = host::platform;

constexpr std::size_t buffer_bytes = 64 * 1024;

// Waits in the open for a FIFO's reader, unless a signal is to end the program.
int open_stream(const char* path, int& signal) {
    for (;;) {
        const int fd = platform::open_write_existing(path);
        if (fd >= 0 || errno != EINTR) return fd;
        if (const int sig = pending_signal.load(); sig != 0) {
            signal = sig;
            return -1;
        }
    }
}

std::string labelled(const std::string& label, const std::string& what, int error) {
    std::string m = label.empty() ? "" : label + ": ";
    m += what;
    if (error != 0) m += std::string(": ") + std::strerror(error);
    return m;
}

std::string directory_of(const std::string& path) {
    const std::filesystem::path p = platform::native_path(path);
    return p.has_parent_path() ? platform::utf8_path(p.parent_path()) : ".";
}

// Standard output takes one output: two would mix their bytes.
std::atomic<bool> stdout_taken{false};

}  // namespace

bool write_fully(int fd, const void* data, std::size_t count) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const long long n = platform::write_some(fd, p, count);
        if (n < 0) {
            if (errno == EINTR && pending_signal.load() == 0) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string OutputFile::message(const std::string& what, int error) const { return labelled(label_, what, error); }

OutputKind check_output_path(const std::string& path, Existing existing, const std::string& label, bool binary) {
    if (path.empty()) throw HostError(labelled(label, "no file name given", 0));
    if (path == "-") {
        if (binary && platform::is_terminal(1))
            throw HostError(labelled(label, "standard output is a terminal: give a file name or redirect it", 0));
        return OutputKind::standard_output;
    }
    platform::Entry target;  // through a link, to what it names
    platform::Entry entry;   // the name itself
    const bool exists = platform::inspect(path.c_str(), true, target);
    const int stat_error = errno;
    platform::inspect(path.c_str(), false, entry);
    if (exists && target.directory) throw HostError(labelled(label, path + " is a directory", 0));
    // Something that takes a stream (a pipe, a terminal, /dev/null) is written as it is.
    if (exists && target.stream) return OutputKind::stream;
    if (!exists && stat_error != ENOENT) throw HostError(labelled(label, "cannot write " + path, stat_error));
    if (entry.exists) {
        if (existing == Existing::refuse)
            throw HostError(labelled(label, path + " exists (add --force to overwrite)", 0));
        if (existing == Existing::replace_regular && !entry.regular)
            throw HostError(labelled(label, path + " is not a regular file: --force replaces only a regular file", 0));
    }
    if (!platform::writable_directory(directory_of(path).c_str()))
        throw HostError(labelled(label, "cannot write " + path, errno));
    return OutputKind::new_file;
}

OutputFile::OutputFile(std::string path, Existing existing, std::string label, bool binary)
    : path_(std::move(path)),
      name_(path_ == "-" ? "standard output" : path_),
      label_(std::move(label)),
      existing_(existing) {
    buffer_.reserve(buffer_bytes);
    const OutputKind kind = check_output_path(path_, existing_, label_, binary);
    if (kind == OutputKind::standard_output) {
        if (stdout_taken.exchange(true)) throw HostError(message("standard output already takes another output", 0));
        fd_ = platform::standard_output();
        platform::Entry st;
        if (!platform::inspect(fd_, st)) throw HostError(message("cannot write standard output", errno));
        // A redirect to a file can take the header's sizes at the end; a pipe cannot, and
        // neither can a file opened for appending (every write lands at its end).
        const long long at = platform::position(fd_);
        seekable_ = st.regular && at >= 0 && !platform::appends(fd_);
        base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        return;
    }
    if (kind == OutputKind::stream) {
        fd_ = open_stream(path_.c_str(), signal_);
        if (fd_ < 0) {
            if (signal_ != 0) throw EndNow{128 + signal_};
            throw HostError(message("cannot write " + name_, errno));
        }
        own_fd_ = true;
        if (binary && platform::is_terminal(fd_)) {
            abandon();
            throw HostError(message(name_ + " is a terminal: give a file name or redirect it", 0));
        }
        return;
    }
    const std::string base = platform::utf8_path(platform::native_path(path_).filename());
    // Created exclusively: a planted name or link makes it pick another name, never write
    // through it. Registered for the emergency clean-up before a signal can end the program.
    fd_ = platform::create_unique(directory_of(path_),
                                  "." + (base.size() <= 200 ? base : std::string("starwriter")) + ".", ".partial",
                                  temp_, remove_on_emergency_exit);
    if (fd_ < 0) {
        temp_.clear();
        throw HostError(message("cannot write " + name_, errno));
    }
    own_fd_ = true;
    seekable_ = true;
}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::fail(int error) noexcept {
    if (error == EINTR) signal_ = pending_signal.load();
    int none = 0;
    error_.compare_exchange_strong(none, error != 0 ? error : EIO, std::memory_order_release);
    return false;
}

bool OutputFile::flush() noexcept {
    if (failed()) return false;
    if (buffer_.empty()) return true;
    const bool ok = write_fully(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok || fail(errno);
}

bool OutputFile::write(const void* data, std::size_t count) noexcept {
    if (done_ || failed()) return false;
    if (buffer_.size() + count > buffer_bytes && !flush()) return false;
    if (count >= buffer_bytes) return write_fully(fd_, data, count) || fail(errno);
    const auto* p = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + count);
    return true;
}

bool OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t count) noexcept {
    if (done_ || !seekable_ || !flush()) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t at = base_ + offset;
    while (count > 0) {
        const long long n = platform::write_some_at(fd_, p, count, at);
        if (n < 0 && errno == EINTR && pending_signal.load() == 0) continue;
        if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
        p += n;
        at += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void OutputFile::throw_failure() {
    const int error = error_.load(std::memory_order_acquire);
    const int sig = signal_;
    abandon();
    if (error == EINTR && sig != 0) throw EndNow{128 + sig};
    throw HostError(message("cannot write " + name_, error));
}

void OutputFile::throw_if_failed() {
    if (!done_ && failed()) throw_failure();  // reported once: afterwards the file is gone
}

void OutputFile::commit() {
    if (done_) return;
    if (!flush()) throw_failure();
    if (temp_.empty()) {
        // A stream: standard output stays open for the rest of the program.
        done_ = true;
        if (!own_fd_) stdout_taken = false;
        if (own_fd_ && !platform::close(fd_)) {
            own_fd_ = false;
            fd_ = -1;
            throw HostError(message("cannot write " + name_, errno));
        }
        fd_ = -1;
        return;
    }
    if (!platform::make_readable_like_new(fd_)) fail(errno);
    if (!platform::close(fd_)) fail(errno);  // a network file system reports late failures here
    fd_ = -1;
    own_fd_ = false;
    if (failed()) throw_failure();
    // A replace moves a link under the final name aside, never writes what it points to.
    const bool placed = existing_ == Existing::refuse ? platform::rename_no_replace(temp_.c_str(), path_.c_str())
                                                      : platform::replace_file(temp_.c_str(), path_.c_str());
    if (!placed) {
        const int error = errno;
        abandon();
        if (error == EEXIST)
            throw HostError(message(name_ + " appeared while it was written (add --force to overwrite it)", 0));
        throw HostError(message("cannot write " + name_, error));
    }
    forget_on_emergency_exit(temp_);
    temp_.clear();
    done_ = true;
}

void OutputFile::abandon() noexcept {
    if (done_) return;
    done_ = true;
    if (!own_fd_ && fd_ >= 0) stdout_taken = false;
    buffer_.clear();
    if (own_fd_ && fd_ >= 0) platform::close(fd_);
    fd_ = -1;
    own_fd_ = false;
    if (!temp_.empty()) {
        platform::remove_file(temp_.c_str());
        forget_on_emergency_exit(temp_);
    }
    temp_.clear();
}

}  // namespace host
