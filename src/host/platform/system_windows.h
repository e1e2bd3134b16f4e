// SPDX-License-Identifier: GPL-2.0-or-later
// What the two Windows files of the host's process calls share (system_windows.cpp,
// child_windows.cpp): UTF-16 names, the C library's errno for a Win32 error, a descriptor's
// handle, unique names, and the event an end request sets.
#pragma once
#ifdef _WIN32

#include "host/platform/windows_api.h"

#include <string>

namespace host::platform::system_detail {

std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* wide);
// The C library's errno for the system's error, for the callers' strerror.
void set_errno_from(DWORD error);
HANDLE handle_of(int fd);
// A name no other program has made: the process, a count, and the performance counter.
std::wstring unique_suffix();
// Wakes the thread that sleeps in sleep_until_ns when an end request comes (auto-reset: one
// wake for one request).
HANDLE end_event();

}  // namespace host::platform::system_detail

#endif
