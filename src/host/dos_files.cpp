// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS handle calls on the platform's file calls (host/platform/files.h).
#include "host/dos_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/errors.h"
#include "host/platform/files.h"
#include "host/signals.h"
#include "machine/pc.h"

namespace host {

namespace {

std::string reason(int error) { return std::strerror(error); }

}  // namespace

DosFiles::File* DosFiles::by_handle(int handle) {
    for (File& f : files_)
        if (f.handle == handle) return &f;
    return nullptr;
}

bool DosFiles::open_new(File& f, std::string& why) {
    const char* what = f.name.c_str();
    platform::Entry st;
    if (platform::inspect(f.path.c_str(), false, st)) {
        // DOS create replaces an existing file. Here the old name is removed (a link goes,
        // not what it points to) and a new file made; nothing is opened that was there.
        // Another copy of the program holds a lock on the file it is using; a file left
        // behind by a run that was killed holds none and may be replaced.
        if (st.regular && platform::locked_by_another_run(f.path.c_str())) {
            why = std::string(what) + " in the current directory is in use by another show";
            errno = EBUSY;
            return false;
        }
        if (!platform::remove_file(f.path.c_str())) {
            why = std::string("cannot replace ") + what + " in the current directory (" + reason(errno) + ")";
            return false;
        }
    } else if (errno != ENOENT) {
        why = std::string("cannot create ") + what + " in the current directory (" + reason(errno) + ")";
        return false;
    }
    // Registered for the emergency clean-up before a signal can end the program.
    const int fd = platform::create_new(f.path.c_str(), 0600, remove_on_emergency_exit);
    if (fd < 0) {
        why = std::string("cannot create ") + what + " in the current directory (" + reason(errno) + ")";
        return false;
    }
    platform::Entry own;
    platform::inspect(fd, own);
    platform::lock_for_this_run(fd);  // in use: another show leaves it alone
    f.fd = fd;
    f.device = own.device;
    f.number = own.number;
    return true;
}

bool DosFiles::write_all(File& f, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const long long n = platform::write_some(f.fd, data, count);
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
    platform::Entry st;
    if (platform::inspect(f.path.c_str(), false, st) && st.device == f.device && st.number == f.number)
        platform::remove_file(f.path.c_str());
    platform::close(f.fd);
    f.fd = -1;
}

void DosFiles::remove_private_dir() {
    if (private_dir_.empty()) return;
    for (const File& f : files_)
        if (f.in_private_dir && f.fd >= 0) return;
    platform::remove_directory(private_dir_.c_str());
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
        const std::string tmp = platform::temporary_directory();
        const std::string dir = platform::make_private_directory(tmp, "starwriter-", remove_on_emergency_exit);
        if (dir.empty()) fail(tmp, errno);  // ours alone
        private_dir_ = dir;
    }
    f.path = private_dir_ + "/" + platform::utf8_path(platform::native_path(f.name).filename());
    f.in_private_dir = true;
    std::string ignored;
    if (!open_new(f, ignored)) fail(private_dir_, errno);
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
    if (!open_new(f, why)) move_to_private_dir(f, why);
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
            const long long n = platform::read_some(r.fd, data, count);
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
        platform::close(r->fd);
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
    for (const Reader& r : readers_) platform::close(r.fd);
    readers_.clear();
    for (File& f : files_) drop(f);
    files_.clear();
    remove_private_dir();
}

int DosFiles::open_written(const char* name) {
    for (File& f : files_) {
        if (f.name != name || f.fd < 0) continue;
        platform::Entry st;
        if (f.dos_open || !platform::inspect(f.fd, st) || !st.regular || st.size != f.bytes.size()) {
            errno = EIO;  // still being written, or not what was written
            return -1;
        }
        const int fd = platform::duplicate(f.fd);
        if (fd < 0) return -1;
        platform::rewind(fd);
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
