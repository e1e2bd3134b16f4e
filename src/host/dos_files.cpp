// SPDX-License-Identifier: GPL-2.0-or-later
// POSIX behind the DOS handle calls.
#include "host/dos_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/errors.h"
#include "host/signals.h"
#include "machine/pc.h"

namespace host {

namespace {

std::string reason(int error) { return std::strerror(error); }

// Another copy of the program holds a lock on the file it is using; a file left behind by
// a run that was killed holds none and may be replaced.
bool held_by_another_show(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                      errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

DosFiles::File* DosFiles::by_handle(int handle) {
    for (File& f : files_)
        if (f.handle == handle) return &f;
    return nullptr;
}

bool DosFiles::open_new(File& f, std::string& why) {
    const char* what = f.name.c_str();
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) == 0) {
        // DOS create replaces an existing file. Here the old name is removed (a link goes,
        // not what it points to) and a new file made; nothing is opened that was there.
        if (S_ISREG(st.st_mode) && held_by_another_show(f.path)) {
            why = std::string(what) + " in the current directory is in use by another show";
            errno = EBUSY;
            return false;
        }
        if (::unlink(f.path.c_str()) != 0) {
            why = std::string("cannot replace ") + what + " in the current directory (" + reason(errno) + ")";
            return false;
        }
    } else if (errno != ENOENT) {
        why = std::string("cannot create ") + what + " in the current directory (" + reason(errno) + ")";
        return false;
    }
    const int fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot create ") + what + " in the current directory (" + reason(errno) + ")";
        return false;
    }
    struct stat own {};
    ::fstat(fd, &own);
    ::flock(fd, LOCK_EX | LOCK_NB);  // in use: another show leaves it alone
    f.fd = fd;
    f.dev = own.st_dev;
    f.ino = own.st_ino;
    return true;
}

bool DosFiles::write_all(File& f, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(f.fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor is closed, and the name removed only while it still is this file: someone
// may have replaced it since, and what they put there is not ours to delete.
void DosFiles::drop(File& f) {
    if (f.fd < 0) return;
    forget_on_emergency_exit(f.path);
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) ::unlink(f.path.c_str());
    ::close(f.fd);
    f.fd = -1;
}

void DosFiles::remove_private_dir() {
    if (private_dir_.empty()) return;
    for (const File& f : files_)
        if (f.in_private_dir && f.fd >= 0) return;
    ::rmdir(private_dir_.c_str());
    forget_on_emergency_exit(private_dir_);
    private_dir_.clear();
}

void DosFiles::move_to_private_dir(File& f, const std::string& why) {
    drop(f);
    const auto fail = [&](const std::string& where, int error) {
        drop(f);
        remove_private_dir();
        throw HostError(why + ", nor in " + where + " (" + reason(error) + ")");
    };
    if (private_dir_.empty()) {
        std::error_code ec;
        std::string tmp = std::filesystem::temp_directory_path(ec).string();
        if (ec || tmp.empty()) tmp = "/tmp";
        std::string dir = tmp + "/starwriter-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) fail(tmp, errno);  // mode 0700: ours alone
        private_dir_ = dir;
        remove_on_emergency_exit(private_dir_);
    }
    f.path = private_dir_ + "/" + std::filesystem::path(f.name).filename().string();
    f.in_private_dir = true;
    std::string ignored;
    if (!open_new(f, ignored)) fail(private_dir_, errno);
    remove_on_emergency_exit(f.path);
    if (!write_all(f, f.bytes.data(), f.bytes.size())) fail(private_dir_, errno);
    std::fprintf(stderr, "starwriter: %s; using %s instead\n", why.c_str(), f.path.c_str());
}

int DosFiles::create(const char* name) {
    // A second create of a name this program made starts that file anew.
    for (File& f : files_)
        if (f.name == name) drop(f);
    files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; }),
                 files_.end());
    remove_private_dir();

    File f;
    f.name = name;
    f.path = name;
    f.handle = next_handle_++;
    f.dos_open = true;
    std::string why;
    if (open_new(f, why))
        remove_on_emergency_exit(f.path);
    else
        move_to_private_dir(f, why);
    files_.push_back(std::move(f));
    return files_.back().handle;
}

std::uint16_t DosFiles::write(int handle, const std::uint8_t* data, std::uint16_t count) {
    if (handle == machine::dos_stderr) {
        std::fwrite(data, 1, count, stderr);
        return count;
    }
    File* f = by_handle(handle);
    if (f == nullptr || !f->dos_open) return 0;
    f->bytes.insert(f->bytes.end(), data, data + count);
    if (!write_all(*f, data, count)) {
        const int error = errno;
        if (f->in_private_dir) {
            const std::string path = f->path;
            remove_created();
            throw HostError("cannot write " + path + " (" + reason(error) + ")");
        }
        // The damaged file goes; the whole of it is written again in the private directory.
        move_to_private_dir(*f, "cannot write " + f->name + " in the current directory (" + reason(error) + ")");
    }
    return count;
}

int DosFiles::open(const char* name) {
    const int fd = open_written(name);
    if (fd < 0) return errno == ENOENT ? -machine::dos_file_not_found : -machine::dos_access_denied;
    readers_.push_back({next_handle_++, fd});
    return readers_.back().handle;
}

int DosFiles::read(int handle, std::uint8_t* data, std::uint16_t count) {
    for (const Reader& r : readers_) {
        if (r.handle != handle) continue;
        for (;;) {
            const ssize_t n = ::read(r.fd, data, count);
            if (n >= 0) return static_cast<int>(n);
            if (errno != EINTR) return -machine::dos_access_denied;
        }
    }
    return -machine::dos_invalid_handle;
}

void DosFiles::close(int handle) {
    // A written file's descriptor stays open: it is read again through it.
    if (File* f = by_handle(handle)) f->dos_open = false;
    for (auto r = readers_.begin(); r != readers_.end(); ++r) {
        if (r->handle != handle) continue;
        ::close(r->fd);
        readers_.erase(r);
        return;
    }
}

void DosFiles::remove(const char* name) {
    for (File& f : files_)
        if (f.name == name) drop(f);
    files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; }),
                 files_.end());
    remove_private_dir();
}

void DosFiles::remove_created() {
    for (const Reader& r : readers_) ::close(r.fd);
    readers_.clear();
    for (File& f : files_) drop(f);
    files_.clear();
    remove_private_dir();
}

int DosFiles::open_written(const char* name) {
    for (File& f : files_) {
        if (f.name != name || f.fd < 0) continue;
        struct stat st {};
        if (f.dos_open || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != f.bytes.size()) {
            errno = EIO;  // still being written, or not what was written
            return -1;
        }
        const int fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return -1;
        ::lseek(fd, 0, SEEK_SET);
        return fd;
    }
    errno = ENOENT;  // this program did not write it: nothing is loaded
    return -1;
}

std::string DosFiles::path_of(const char* name) const {
    for (const File& f : files_)
        if (f.name == name) return f.path;
    return {};
}

DosFiles::~DosFiles() { remove_created(); }

}  // namespace host
