// SPDX-License-Identifier: GPL-2.0-or-later
// The folders the host falls back on, on Windows: the user's temporary folder, a private
// folder in it, and the Known Folders for pictures and the profile.
#include "host/platform/files.h"
#include "host/platform/files_windows.h"
// windows.h first: these depend on it.
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>

namespace host::platform {

namespace {

using windows::failed;
using windows::narrow;
using windows::OwnerOnly;
using windows::random_letters;
using windows::wide;

bool is_directory(const std::string& path) {
    std::wstring w;
    if (!wide(path.c_str(), w)) return false;
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) folder = narrow(path);
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::string temporary_directory() {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) return ".";
    std::string dir = narrow(buffer);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir.empty() ? std::string(".") : dir;
}

std::string make_private_directory(const std::string& parent, const std::string& prefix, const Claim& claim) {
    OwnerOnly owner;  // no one else may enter, wherever %TEMP% points
    if (owner.attributes() == nullptr) {
        errno = EACCES;
        return {};
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string dir = parent + "\\" + prefix + random_letters();
        std::wstring w;
        if (!wide(dir.c_str(), w)) return {};
        if (::CreateDirectoryW(w.c_str(), owner.attributes())) {
            if (claim) claim(dir);
            return dir;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return failed(std::string());
    }
    errno = EEXIST;
    return {};
}

std::string pictures_directory(const Environment& env) {
    const std::string pictures = known_folder(FOLDERID_Pictures);
    if (pictures.empty() || pictures == home_directory(env) || !is_directory(pictures)) return {};
    return pictures;
}

// The Known Folders rather than the environment: %USERPROFILE% comes in the ANSI code
// page, and the program's paths are UTF-8.
std::string home_directory(const Environment&) {
    const std::string home = known_folder(FOLDERID_Profile);
    return !home.empty() && is_directory(home) ? home : std::string();
}

}  // namespace host::platform
