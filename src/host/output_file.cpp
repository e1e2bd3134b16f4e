// SPDX-License-Identifier: GPL-2.0-or-later
// POSIX behind the output files.
#include "host/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/signals.h"

namespace host {

namespace {

constexpr std::size_t buffer_bytes = 64 * 1024;

// The permissions a newly created file would get: the temporary file is private until it
// is complete, then takes these. Read once, at the first output, before any thread of the
// program creates files.
mode_t file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

bool rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // A file system without an atomic no-replace rename: a hard link fails on an existing name.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP) return false;
    // Nor hard links (FAT): the name is checked just before the rename.
    struct stat st {};
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from, to) == 0;
}

// Waits in open() for a FIFO's reader, unless a signal is to end the program.
int open_stream(const char* path, int& signal) {
    for (;;) {
        const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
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

// Standard output takes one output: two would mix their bytes.
std::atomic<bool> stdout_taken{false};

}  // namespace

bool write_fully(int fd, const void* data, std::size_t count) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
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
        if (binary && ::isatty(STDOUT_FILENO) != 0)
            throw HostError(labelled(label, "standard output is a terminal: give a file name or redirect it", 0));
        return OutputKind::standard_output;
    }
    struct stat st {};
    struct stat lst {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const int stat_error = errno;
    const bool entry = ::lstat(path.c_str(), &lst) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw HostError(labelled(label, path + " is a directory", 0));
    // Something that takes a stream (a pipe, a terminal, /dev/null) is written as it is.
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return OutputKind::stream;
    if (!exists && stat_error != ENOENT) throw HostError(labelled(label, "cannot write " + path, stat_error));
    if (entry) {
        if (existing == Existing::refuse) throw HostError(labelled(label, path + " exists (add --force to overwrite it)", 0));
        if (existing == Existing::replace_regular && !S_ISREG(lst.st_mode))
            throw HostError(labelled(label, path + " is not a regular file: --force replaces only a regular file", 0));
    }
    const std::filesystem::path p(path);
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) throw HostError(labelled(label, "cannot write " + path, errno));
    if (!S_ISDIR(dst.st_mode)) throw HostError(labelled(label, "cannot write " + path, ENOTDIR));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw HostError(labelled(label, "cannot write " + path, errno));
    return OutputKind::new_file;
}

OutputFile::OutputFile(std::string path, Existing existing, std::string label, bool binary)
    : path_(std::move(path)), name_(path_ == "-" ? "standard output" : path_), label_(std::move(label)),
      existing_(existing) {
    buffer_.reserve(buffer_bytes);
    file_mode();
    const OutputKind kind = check_output_path(path_, existing_, label_, binary);
    if (kind == OutputKind::standard_output) {
        if (stdout_taken.exchange(true)) throw HostError(message("standard output already takes another output", 0));
        fd_ = STDOUT_FILENO;
        struct stat st {};
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fstat(fd_, &st) != 0) throw HostError(message("cannot write standard output", errno));
        // A redirect to a file can take the header's sizes at the end; a pipe cannot, and
        // neither can a file opened for appending (every write lands at its end).
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        seekable_ = S_ISREG(st.st_mode) && at >= 0 && (flags & O_APPEND) == 0;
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
        if (binary && ::isatty(fd_) != 0) {
            abandon();
            throw HostError(message(name_ + " is a terminal: give a file name or redirect it", 0));
        }
        return;
    }
    const std::filesystem::path p(path_);
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    const std::string base = p.filename().string();
    temp_ = dir + "/." + (base.size() <= 200 ? base : std::string("starwriter")) + ".XXXXXX";
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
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
    auto at = static_cast<off_t>(base_ + offset);
    while (count > 0) {
        const ssize_t n = ::pwrite(fd_, p, count, at);
        if (n < 0 && errno == EINTR && pending_signal.load() == 0) continue;
        if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
        p += n;
        at += n;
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
        if (own_fd_ && ::close(fd_) != 0) {
            own_fd_ = false;
            fd_ = -1;
            throw HostError(message("cannot write " + name_, errno));
        }
        fd_ = -1;
        return;
    }
    if (::fchmod(fd_, file_mode()) != 0) fail(errno);
    if (::close(fd_) != 0) fail(errno);  // a network file system reports late failures here
    fd_ = -1;
    own_fd_ = false;
    if (failed()) throw_failure();
    const bool placed = existing_ == Existing::refuse ? rename_no_replace(temp_.c_str(), path_.c_str())
                                                      : ::rename(temp_.c_str(), path_.c_str()) == 0;
    if (!placed) {
        const int error = errno;
        abandon();
        if (error == EEXIST) throw HostError(message(name_ + " appeared while it was written (add --force to overwrite it)", 0));
        throw HostError(message("cannot write " + name_, error));
    }
    temp_.clear();
    done_ = true;
}

void OutputFile::abandon() noexcept {
    if (done_) return;
    done_ = true;
    if (fd_ == STDOUT_FILENO && !own_fd_) stdout_taken = false;
    buffer_.clear();
    if (own_fd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    own_fd_ = false;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace host
