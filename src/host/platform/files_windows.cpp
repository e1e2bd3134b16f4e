// SPDX-License-Identifier: GPL-2.0-or-later
// The host's files on Windows: the wide functions of the Win32 API behind descriptors of the
// C library, always binary. Files are opened with FILE_SHARE_DELETE, so that a name can be
// removed while the program still holds the file, as on POSIX. The folders are in
// files_windows_folders.cpp.
#include "host/platform/files.h"

#include "host/platform/files_windows.h"
// windows.h first: these depend on it.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <climits>
#include <random>
#include <vector>

namespace host::platform {

namespace windows {

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
        case ERROR_PIPE_BUSY: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY: return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
        case ERROR_INVALID_HANDLE: return EBADF;
        default: return EIO;
    }
}

bool wide(const char* path, std::wstring& out) {
    out.clear();
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        errno = EINVAL;
        return false;
    }
    out.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return true;
}

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::string random_letters() {
    static thread_local std::random_device source;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out(6, 'x');
    for (char& c : out) c = letters[source() % (sizeof letters - 1)];
    return out;
}

OwnerOnly::OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    PWSTR sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    ::CloseHandle(token);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace windows

namespace {

using windows::failed;
using windows::OwnerOnly;
using windows::wide;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A handle the C library takes over; -1 (and the handle closed) when it cannot.
int descriptor(HANDLE h, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// A symbolic link or a junction, not the other reparse points (cloud placeholders, dedup)
// that are ordinary files to the user.
bool is_link(HANDLE h, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

bool inspect_handle(HANDLE h, bool links_followed, Entry& entry) {
    entry = {};
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        entry.exists = true;
        entry.stream = true;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return failed(false);
    entry.exists = true;
    entry.link = !links_followed && is_link(h, info.dwFileAttributes);
    entry.directory = !entry.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.regular = !entry.link && !entry.directory;
    entry.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    entry.device = info.dwVolumeSerialNumber;
    entry.number = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
}

// A named pipe's name: opening it to look would connect to its server.
bool is_pipe_name(const char* path) {
    const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    return is_sep(path[0]) && is_sep(path[1]) && path[2] == '.' && is_sep(path[3]) &&
           ::_strnicmp(path + 4, "pipe", 4) == 0 && is_sep(path[8]);
}

// The lock is one byte far past any end of file: Windows' locks keep other handles from
// reading what they cover, and a reader of the file itself must never meet it.
OVERLAPPED lock_place() {
    OVERLAPPED place{};
    place.Offset = 0xFFFFFFFFu;
    place.OffsetHigh = 0x7FFFFFFFu;
    return place;
}

// CREATE_NEW fails on any existing name, a link included: nothing is written through one.
int create_file(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, security, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(-1);
    return descriptor(h, 0);
}

}  // namespace

int open_read(const char* path) {
    std::wstring w;
    if (!wide(path, w)) return -1;
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(-1);
    Entry entry;
    if (!inspect_handle(h, false, entry) || entry.link) {
        ::CloseHandle(h);
        errno = entry.link ? ELOOP : EIO;  // as O_NOFOLLOW refuses a link
        return -1;
    }
    return descriptor(h, _O_RDONLY);
}

// The console's end requests come on a thread of their own, which the clean-up waits for:
// the claim follows the create at once.
int create_new(const char* path, unsigned mode, const Claim& claim) {
    std::wstring w;
    if (!wide(path, w)) return -1;
    // A mode that lets no one else in (0600) is a file only this user may open; any other
    // takes the folder's ACL, as a new file of the user's does.
    OwnerOnly owner;
    const bool private_file = (mode & 077) == 0;
    if (private_file && owner.attributes() == nullptr) {
        errno = EACCES;
        return -1;
    }
    const int fd = create_file(w, private_file ? owner.attributes() : nullptr);
    if (fd >= 0 && claim) claim(path);
    return fd;
}

int create_unique(const std::string& dir, const std::string& prefix, const std::string& suffix, std::string& path,
                  const Claim& claim) {
    // The folder's ACL from the start, since a finished output keeps it (there is no
    // fchmod to open it up afterwards): a random new name and the exclusive create keep the
    // file the program's own while it is written.
    const std::string base = (dir.empty() ? std::string(".") : dir) + "\\" + prefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = base + windows::random_letters() + suffix;
        std::wstring w;
        if (!wide(name.c_str(), w)) return -1;
        const int fd = create_file(w, nullptr);
        if (fd >= 0) {
            path = name;
            if (claim) claim(path);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int open_write_existing(const char* path) {
    std::wstring w;
    if (!wide(path, w)) return -1;
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(-1);
    return descriptor(h, 0);
}

int standard_output() {
    ::_setmode(1, _O_BINARY);
    return 1;
}

long long read_some(int fd, void* data, std::size_t count) {
    return ::_read(fd, data, static_cast<unsigned>(count < INT_MAX ? count : INT_MAX));
}

long long write_some(int fd, const void* data, std::size_t count) {
    return ::_write(fd, data, static_cast<unsigned>(count < INT_MAX ? count : INT_MAX));
}

long long write_some_at(int fd, const void* data, std::size_t count, std::uint64_t offset) {
    const long long was = ::_lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || ::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    const long long n = write_some(fd, data, count);
    const int error = errno;
    ::_lseeki64(fd, was, SEEK_SET);
    errno = error;
    return n;
}

long long position(int fd) {
    if (::GetFileType(handle_of(fd)) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    return ::_lseeki64(fd, 0, SEEK_CUR);
}

bool rewind(int fd) { return ::_lseeki64(fd, 0, SEEK_SET) == 0; }

int duplicate(int fd) {
    const int copy = ::_dup(fd);
    if (copy >= 0) ::SetHandleInformation(handle_of(copy), HANDLE_FLAG_INHERIT, 0);
    return copy;
}

bool close(int fd) { return ::_close(fd) == 0; }

bool make_readable_like_new(int) { return true; }

bool is_terminal(int fd) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle_of(fd), &mode) != 0;
}

bool appends(int) { return false; }

bool inspect(const char* path, bool follow_links, Entry& entry) {
    entry = {};
    if (path != nullptr && is_pipe_name(path)) {
        entry.exists = true;
        entry.stream = true;
        return true;
    }
    std::wstring w;
    if (!wide(path, w)) return false;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(false);
    const bool ok = inspect_handle(h, follow_links, entry);
    const int error = errno;
    ::CloseHandle(h);
    errno = error;
    return ok;
}

bool inspect(int fd, Entry& entry) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return inspect_handle(h, true, entry);
}

bool writable_directory(const char* path) {
    Entry entry;
    if (!inspect(path, true, entry)) return false;
    if (!entry.directory) {
        errno = ENOTDIR;
        return false;
    }
    // The read-only attribute means nothing on a folder: whether it takes a file is for its
    // ACL to say when the file is created.
    return true;
}

bool replace_file(const char* from, const char* to) {
    std::wstring f, t;
    if (!wide(from, f) || !wide(to, t)) return false;
    return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) != 0 || failed(false);
}

bool rename_no_replace(const char* from, const char* to) {
    std::wstring f, t;
    if (!wide(from, f) || !wide(to, t)) return false;
    return ::MoveFileExW(f.c_str(), t.c_str(), 0) != 0 || failed(false);
}

bool remove_file(const char* path) {
    std::wstring w;
    if (!wide(path, w)) return false;
    return ::DeleteFileW(w.c_str()) != 0 || failed(false);
}

bool remove_directory(const char* path) {
    std::wstring w;
    if (!wide(path, w)) return false;
    return ::RemoveDirectoryW(w.c_str()) != 0 || failed(false);
}

bool lock_for_this_run(int fd) {
    OVERLAPPED place = lock_place();
    return ::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place) != 0 ||
           failed(false);
}

bool locked_by_another_run(const char* path) {
    std::wstring w;
    if (!wide(path, w)) return false;
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    Entry entry;
    bool held = false;
    if (inspect_handle(h, false, entry) && entry.regular) {
        OVERLAPPED place = lock_place();
        if (::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) {
            OVERLAPPED again = lock_place();
            ::UnlockFileEx(h, 0, 1, 0, &again);
        } else {
            held = ::GetLastError() == ERROR_LOCK_VIOLATION;
        }
    }
    ::CloseHandle(h);
    return held;
}

}  // namespace host::platform
