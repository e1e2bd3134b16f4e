// SPDX-License-Identifier: GPL-2.0-or-later
// POSIX behind a recording's files: the temporary name, the buffered writes, the rename.
#include "host/capture/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/signals.h"

namespace host {

namespace {

mode_t file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

CaptureFile::CaptureFile(std::string path, bool force) : path_(std::move(path)), force_(force) {
    struct stat st {};
    // A FIFO or a device (a pipe into another program, /dev/null) is written into as it is:
    // it holds nothing to lose, and there is nothing to rename.
    if (::stat(path_.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) fail("open", errno);
            end_now_if_signalled();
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
    temp_ =
        ((dir.empty() ? std::filesystem::path(".") : dir) / ("." + p.filename().string() + ".XXXXXX.partial")).string();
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
            end_now_if_signalled();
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
            end_now_if_signalled();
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

}  // namespace host
