// SPDX-License-Identifier: GPL-2.0-or-later
// The host's files on the operating system, in one place: every function has a POSIX form
// (files_posix.cpp) and a Windows form (files_windows.cpp), and the rest of the host opens,
// moves and removes files only through these. Paths are UTF-8 on both; the Windows forms
// convert to UTF-16 and call the wide functions.
//
// Every file the program reads or writes is opened binary (Windows' C library would turn LF
// into CR LF and stop reading at 0x1A), not inherited by child programs, and never through
// a link planted under its name. A descriptor is the C library's (open, _open_osfhandle);
// the functions return -1 or false with errno set on a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace host::platform {

// --- Names ----------------------------------------------------------------------------------
// A name of the program's (UTF-8) as the standard library's path, and back: a plain
// std::string would be taken in the ANSI code page on Windows.
inline std::filesystem::path native_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// --- Opening --------------------------------------------------------------------------------
int open_read(const char* path);
// Takes a new file's name before a signal can end the program (the emergency clean-up's
// table), so that there is no moment when the file is there and nothing would remove it.
using Claim = std::function<void(const std::string&)>;
// A new file only (O_EXCL / CREATE_NEW): an existing name, file or link, is refused with
// EEXIST. Opened for reading and writing; `mode` is the POSIX permission bits (0600 for a
// file nobody else is to read).
int create_new(const char* path, unsigned mode, const Claim& claim = {});
// A new file under a name of its own: `dir`/`prefix`XXXXXX`suffix`, created as create_new
// does with mode 0600 (another name is tried while one is taken). The name is put in `path`.
int create_unique(const std::string& dir, const std::string& prefix, const std::string& suffix, std::string& path,
                  const Claim& claim = {});
// A file opened for writing as it is (a FIFO, a device, /dev/stdout, NUL). Interrupted by a
// signal while it waits for a FIFO's reader: -1 with EINTR.
int open_write_existing(const char* path);
// Standard output, switched to binary on Windows.
int standard_output();

// --- Reading and writing ----------------------------------------------------------------------
// One read or write as the system does it: the bytes moved, or -1 with errno (EINTR
// included: the caller decides whether to go on).
long long read_some(int fd, void* data, std::size_t count);
long long write_some(int fd, const void* data, std::size_t count);
// A write at `offset` from the file's start that leaves the position of later writes as it was.
long long write_some_at(int fd, const void* data, std::size_t count, std::uint64_t offset);
// Where the next write goes, or -1 where the descriptor cannot seek (a pipe).
long long position(int fd);
bool rewind(int fd);
// A second descriptor on the same open file (sharing its position), not inherited.
int duplicate(int fd);
bool close(int fd);
// The permissions a file the user creates gets (0666 less the umask; nothing on Windows),
// given to a finished file that was private while it was written.
bool make_readable_like_new(int fd);
// A terminal or console the user sees (isatty; GetConsoleMode, since isatty is true for NUL).
bool is_terminal(int fd);
// A descriptor opened for appending: every write lands at its end, whatever the position.
bool appends(int fd);

// --- What is there --------------------------------------------------------------------------
struct Entry {
    bool exists = false;
    bool regular = false;
    bool directory = false;
    bool stream = false;  // a FIFO or a character device: written as it is, never replaced
    bool link = false;    // only when links are not followed
    std::uint64_t size = 0;
    // Which file it is: the same pair is the same file while both exist.
    std::uint64_t device = 0;
    std::uint64_t number = 0;
};
// False with errno (ENOENT where nothing is there).
bool inspect(const char* path, bool follow_links, Entry& entry);
bool inspect(int fd, Entry& entry);
// A directory the program may create files in.
bool writable_directory(const char* path);

// --- Moving and removing ------------------------------------------------------------------
// Moves a finished file into place over an existing one, atomically where the file system
// allows (rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING). A link under `to` is replaced
// itself, never what it points to.
bool replace_file(const char* from, const char* to);
// Moves a finished file into place only if nothing is there yet (EEXIST otherwise).
bool rename_no_replace(const char* from, const char* to);
// Removes a name: a link goes, never what it points to.
bool remove_file(const char* path);
bool remove_directory(const char* path);

// --- The lock between running copies ------------------------------------------------------
// The lock that tells a running copy's temporary file from one a killed run left behind
// (flock; LockFileEx): taken on the file while the show uses it, and tried by another copy.
bool lock_for_this_run(int fd);
bool locked_by_another_run(const char* path);

// --- Folders ------------------------------------------------------------------------------
// The system's directory for temporary files ($TMPDIR or /tmp; %TEMP%), never empty.
std::string temporary_directory();
// A new directory only this user may enter, `parent`/`prefix`XXXXXX (mkdtemp, mode 0700;
// CreateDirectoryW with an ACL for this user alone), claimed as a new file is. Empty with
// errno on a failure.
std::string make_private_directory(const std::string& parent, const std::string& prefix, const Claim& claim = {});
// The user's folder for pictures (XDG_PICTURES_DIR, from the environment or user-dirs.dirs;
// the Known Folder "Pictures") and home folder ($HOME; %USERPROFILE%), read through `env`
// where the environment decides. Empty when there is none.
using Environment = std::function<const char*(const char*)>;
std::string pictures_directory(const Environment& env);
std::string home_directory(const Environment& env);

}  // namespace host::platform
