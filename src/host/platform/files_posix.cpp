// SPDX-License-Identifier: GPL-2.0-or-later
// The host's files on Linux and the other POSIX systems.
#include "host/platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace host::platform {

namespace {

void fill(const struct stat& st, Entry& entry) {
    entry.exists = true;
    entry.regular = S_ISREG(st.st_mode);
    entry.directory = S_ISDIR(st.st_mode);
    entry.stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
    entry.link = S_ISLNK(st.st_mode);
    entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    entry.device = static_cast<std::uint64_t>(st.st_dev);
    entry.number = static_cast<std::uint64_t>(st.st_ino);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_PICTURES_DIR="$HOME/Pictures" in user-dirs.dirs: a quoted path, absolute or from $HOME.
std::string pictures_from_user_dirs(const std::string& file, const std::string& home) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    const std::string key = "XDG_PICTURES_DIR=\"";
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        const std::size_t open = start + key.size();
        const std::size_t close = line.find('"', open);
        if (close == std::string::npos) return {};
        std::string value = line.substr(open, close - open);
        if (value.rfind("$HOME", 0) == 0) {
            if (home.empty()) return {};
            value = home + value.substr(5);
        }
        return value.empty() || value[0] != '/' ? std::string() : value;
    }
    return {};
}

// The permissions a newly created file would get. Read once, at the first file the program
// creates for the user, before any other thread of the program creates files: the umask can
// only be read by setting it.
mode_t new_file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// The signals held back while a new file is made and claimed: a handler that ends the
// program then finds either no file or one it knows to remove.
class SignalsHeld {
public:
    explicit SignalsHeld(bool hold) : held_(hold) {
        if (!held_) return;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() {
        if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    bool held_;
    sigset_t old_{};
};

std::string variable(const Environment& env, const char* name) {
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
}

}  // namespace

int open_read(const char* path) { return ::open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); }

int create_new(const char* path, unsigned mode, const Claim& claim) {
    const SignalsHeld held(static_cast<bool>(claim));
    const int fd =
        ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 && claim) claim(path);
    return fd;
}

int create_unique(const std::string& dir, const std::string& prefix, const std::string& suffix, std::string& path,
                  const Claim& claim) {
    // mkostemps creates the file exclusively (O_CREAT | O_EXCL): a planted name or link
    // makes it pick another name, never write through it.
    new_file_mode();
    std::string name = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX" + suffix;
    const SignalsHeld held(static_cast<bool>(claim));
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fd;
    path = name;
    if (claim) claim(path);
    return fd;
}

int open_write_existing(const char* path) { return ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC); }

int standard_output() { return STDOUT_FILENO; }

long long read_some(int fd, void* data, std::size_t count) { return ::read(fd, data, count); }

long long write_some(int fd, const void* data, std::size_t count) { return ::write(fd, data, count); }

long long write_some_at(int fd, const void* data, std::size_t count, std::uint64_t offset) {
    return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}

long long position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

bool rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool close(int fd) { return ::close(fd) == 0; }

bool make_readable_like_new(int fd) { return ::fchmod(fd, new_file_mode()) == 0; }

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

bool appends(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

bool inspect(const char* path, bool follow_links, Entry& entry) {
    entry = {};
    struct stat st {};
    if ((follow_links ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return false;
    fill(st, entry);
    return true;
}

bool inspect(int fd, Entry& entry) {
    entry = {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    fill(st, entry);
    return true;
}

bool writable_directory(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return ::access(path, W_OK | X_OK) == 0;
}

bool replace_file(const char* from, const char* to) { return ::rename(from, to) == 0; }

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

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool remove_directory(const char* path) { return ::rmdir(path) == 0; }

bool lock_for_this_run(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool locked_by_another_run(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool held =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::string temporary_directory() {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();  // $TMPDIR and its kin
    return ec || tmp.empty() ? std::string("/tmp") : tmp;
}

std::string make_private_directory(const std::string& parent, const std::string& prefix, const Claim& claim) {
    std::string dir = parent + "/" + prefix + "XXXXXX";
    const SignalsHeld held(static_cast<bool>(claim));
    if (::mkdtemp(dir.data()) == nullptr) return {};  // mode 0700: ours alone
    if (claim) claim(dir);
    return dir;
}

std::string pictures_directory(const Environment& env) {
    const std::string home = variable(env, "HOME");
    std::string pictures = variable(env, "XDG_PICTURES_DIR");
    if (pictures.empty() || pictures[0] != '/') {
        std::string config = variable(env, "XDG_CONFIG_HOME");
        if ((config.empty() || config[0] != '/') && !home.empty()) config = home + "/.config";
        pictures = config.empty() ? std::string() : pictures_from_user_dirs(config + "/user-dirs.dirs", home);
    }
    // An unset pictures directory is the home directory itself.
    if (pictures.empty() || pictures == home || !is_directory(pictures)) return {};
    return pictures;
}

std::string home_directory(const Environment& env) {
    const std::string home = variable(env, "HOME");
    return !home.empty() && home[0] == '/' && is_directory(home) ? home : std::string();
}

}  // namespace host::platform
