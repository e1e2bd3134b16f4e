// SPDX-License-Identifier: GPL-2.0-or-later
// What the two Windows files of the host's file calls share: the Win32 errors as errno
// values, UTF-8 and UTF-16, fresh random names and the owner-only security descriptor.
#pragma once

#include "host/platform/windows_api.h"

#include <cerrno>
#include <string>

namespace host::platform::windows {

// What the C library would say for a Win32 error.
int errno_of(DWORD error);

// Sets errno from the thread's last Win32 error and returns `value`.
template <typename T>
T failed(T value) {
    errno = errno_of(::GetLastError());
    return value;
}

// UTF-8 to UTF-16; false with EINVAL for bytes that are not UTF-8.
bool wide(const char* path, std::wstring& out);
std::string narrow(const wchar_t* text);

// Six letters and digits for a name nobody can guess.
std::string random_letters();

// Lets only the user running the program in, as POSIX's modes 0600 and 0700 do: protected
// from what the folder would pass on, and passed on to what is made inside a directory.
class OwnerOnly {
public:
    OwnerOnly();
    ~OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    // Null where it could not be made: then nothing private is made either.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace host::platform::windows
