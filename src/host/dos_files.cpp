// POSIX behind the DOS handle calls.
#include "host/dos_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/intro.h"

namespace host {

int DosFiles::create(const char* name) {
    if (::unlink(name) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "starwriter: cannot replace %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "starwriter: cannot create %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    open_[fd] = name;
    created_.insert(name);
    return fd;
}

std::uint16_t DosFiles::write(int handle, const std::uint8_t* data, std::uint16_t count) {
    if (open_.count(handle) == 0) return 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "starwriter: cannot write %s: %s\n", open_[handle].c_str(),
                         n < 0 ? std::strerror(errno) : "disk full");
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint16_t>(done);
}

void DosFiles::close(int handle) {
    if (open_.erase(handle) != 0) ::close(handle);
}

void DosFiles::remove(const char* name) {
    ::unlink(name);
    created_.erase(name);
}

void DosFiles::remove_created() {
    for (const auto& [fd, name] : open_) ::close(fd);
    open_.clear();
    for (const std::string& name : created_) ::unlink(name.c_str());
    created_.clear();
}

DosFiles::~DosFiles() { remove_created(); }

int run_intro_on(FileHost& host) {
    machine::pc.host = &host;
    try {
        shell::intro_main();
    } catch (...) {
        machine::pc.host = nullptr;
        host.abort();
        throw;
    }
    machine::pc.host = nullptr;
    host.finish();
    return machine::pc.exit_code;
}

}  // namespace host
