// SPDX-License-Identifier: GPL-2.0-or-later
// A child program on Windows (ffmpeg for a recording): found on PATH, started with
// CreateProcessW and its arguments quoted by the MSVCRT rules (no shell), in a job that ends
// it with the program, fed through two named pipes.
#ifdef _WIN32

#include "host/platform/system_windows.h"
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/platform.h"

namespace host::platform {

using namespace system_detail;

// --- Child programs -----------------------------------------------------------------------

namespace {

void close_handle(std::intptr_t& h) {
    if (h != -1 && h != 0) CloseHandle(reinterpret_cast<HANDLE>(h));
    h = -1;
}

// Waits for an overlapped operation, the wake, or the reader's end: true for the first.
bool wait_io(HANDLE io, HANDLE wake, HANDLE peer) {
    HANDLE handles[3] = {io, wake, peer};
    const DWORD count = peer != nullptr ? 3 : 2;
    return WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// The space the reader has not taken yet, from the pipe's own figures (NtQueryInformationFile
// with FilePipeLocalInformation): the outbound quota against what of it is free.
struct PipeLocalInformation {
    ULONG type, configuration, maximum_instances, current_instances, inbound_quota, read_data_available, outbound_quota,
        write_quota_available, state, end;
};
using QueryFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

QueryFile query_file() {
    static const QueryFile query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        FARPROC p = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
        return reinterpret_cast<QueryFile>(reinterpret_cast<void*>(p));
    }();
    return query;
}

}  // namespace

void ChildPipe::release() {
    close();
    close_handle(wake_);
}

bool ChildPipe::write_all(const void* data, std::size_t n) {
    const auto pipe = reinterpret_cast<HANDLE>(handle_);
    const auto wake = reinterpret_cast<HANDLE>(wake_);
    const HANDLE peer = peer_ != -1 ? reinterpret_cast<HANDLE>(peer_) : nullptr;
    if (handle_ == -1 || WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return false;
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (o.hEvent == nullptr) return false;
    bool ok = true;
    // Gives up on an operation under way: cancelled, and waited for, so that `o` and the data
    // are no longer the system's.
    const auto abandon = [&] {
        CancelIoEx(pipe, &o);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &o, &ignored, TRUE);
        ok = false;
    };
    // The child opens the pipe by its name once it has started.
    if (!connected_) {
        if (ConnectNamedPipe(pipe, &o) == 0) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                DWORD ignored = 0;
                if (!wait_io(o.hEvent, wake, peer)) abandon();
                else if (GetOverlappedResult(pipe, &o, &ignored, FALSE) == 0) ok = false;
            } else if (error != ERROR_PIPE_CONNECTED) {
                ok = false;
            }
        }
        connected_ = ok;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (ok && n > 0) {
        ResetEvent(o.hEvent);
        const auto count = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 20));
        DWORD done = 0;
        if (WriteFile(pipe, p, count, nullptr, &o) == 0 && GetLastError() != ERROR_IO_PENDING) {
            ok = false;  // the reader has gone: ERROR_NO_DATA, ERROR_BROKEN_PIPE
            break;
        }
        if (!wait_io(o.hEvent, wake, peer)) {
            abandon();
            break;
        }
        if (GetOverlappedResult(pipe, &o, &done, FALSE) == 0) {
            ok = false;
            break;
        }
        p += done;
        n -= done;
    }
    CloseHandle(o.hEvent);
    return ok;
}

bool ChildPipe::drained() const {
    const QueryFile query = query_file();
    if (query == nullptr || handle_ == -1) return true;
    IO_STATUS_BLOCK status{};
    PipeLocalInformation info{};
    constexpr int file_pipe_local_information = 24;
    if (query(reinterpret_cast<HANDLE>(handle_), &status, &info, sizeof info, file_pipe_local_information) < 0)
        return true;  // unknown: taken as waiting, so that the other input goes on
    return info.write_quota_available >= info.outbound_quota;
}

void ChildPipe::wake() {
    if (wake_ != -1) SetEvent(reinterpret_cast<HANDLE>(wake_));
}

void ChildPipe::close() {
    // The reader still reads what is in the pipe, then sees its end.
    close_handle(handle_);
    close_handle(peer_);
}

namespace {

// The program's full path from the folders of PATH only: never the current folder, where
// anyone could have put a program of that name.
std::wstring find_on_path(const char* program) {
    std::wstring name = widen(program);
    if (name.find(L'.') == std::wstring::npos) name += L".exe";
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return {};
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find(L';', start);
        std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty() && dir != L".") {
            if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
            const std::wstring candidate = dir + name;
            const DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return {};
}

// One argument as the C runtime's parser reads it back: quoted when it has a space, a tab, a
// quote or nothing; backslashes doubled only before a quote; quotes escaped. No shell.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');  // before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += arg[i];
        }
    }
    line += L'"';
}

// The file behind a descriptor, by the name the child can open.
std::wstring name_of(int fd) {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (n >= name.size()) {
        name.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= name.size()) return {};
    name.resize(n);
    // "\\?\C:\..." as "C:\..." where it is short enough for every program.
    if (name.rfind(L"\\\\?\\", 0) == 0 && name.rfind(L"\\\\?\\UNC\\", 0) != 0 && name.size() - 4 < MAX_PATH)
        name.erase(0, 4);
    return name;
}

// A job that kills the children when its last handle closes: when we end, however we end.
HANDLE children_job() {
    static const HANDLE job = [] {
        const HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

HANDLE inheritable_null(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool on_path(const char* program) { return !find_on_path(program).empty(); }

const char* how_to_get_ffmpeg() { return "put ffmpeg.exe in a folder on PATH"; }

bool start_child(const ChildStart& start, Child& child) {
    const std::wstring program = find_on_path(start.program);
    if (program.empty()) {
        errno = ENOENT;
        return false;
    }
    // The pipes, named so that the child opens them; the first instance of a new name, so
    // that nobody else can have made it, and for this machine only. Both ways, though the
    // child only reads: an outbound-only end may not ask how much of it is still unread.
    const std::wstring base = L"\\\\.\\pipe\\starwriter-" + unique_suffix();
    const std::wstring video_name = base + L"-video", audio_name = base + L"-audio";
    std::vector<HANDLE> made;
    const auto fail = [&](DWORD error) {
        for (HANDLE h : made)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        set_errno_from(error);
        return false;
    };
    const auto make_pipe = [&](const std::wstring& name) {
        const HANDLE h =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 0, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) made.push_back(h);
        return h;
    };
    const HANDLE video = make_pipe(video_name);
    if (video == INVALID_HANDLE_VALUE) return fail(GetLastError());
    const HANDLE audio = make_pipe(audio_name);
    if (audio == INVALID_HANDLE_VALUE) return fail(GetLastError());
    const HANDLE video_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made.push_back(video_wake);
    const HANDLE audio_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made.push_back(audio_wake);
    if (video_wake == nullptr || audio_wake == nullptr) return fail(GetLastError());

    const std::wstring output_name = start.output_fd >= 0 ? name_of(start.output_fd) : std::wstring(L"NUL");
    std::wstring line;
    append_quoted(line, program);
    for (const std::string& a : start.args) {
        if (a == "{video}") append_quoted(line, video_name);
        else if (a == "{audio}") append_quoted(line, audio_name);
        else if (a == "{output}") append_quoted(line, output_name);
        else append_quoted(line, widen(a));
    }

    // Only these three handles are inherited: nothing for input and output, the log for
    // its messages.
    std::vector<HANDLE> inherited;
    const auto drop_inherited = [&] {
        for (HANDLE h : inherited)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    const HANDLE in = inheritable_null(GENERIC_READ);
    const HANDLE out = inheritable_null(GENERIC_WRITE);
    HANDLE err = INVALID_HANDLE_VALUE;
    if (start.log_fd >= 0)
        DuplicateHandle(GetCurrentProcess(), handle_of(start.log_fd), GetCurrentProcess(), &err, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    if (err == INVALID_HANDLE_VALUE || err == nullptr) err = inheritable_null(GENERIC_WRITE);
    inherited = {in, out, err};
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        drop_inherited();
        return fail(error);
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
    HANDLE list[3] = {in, out, err};
    if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0 ||
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr,
                                  nullptr) == 0) {
        const DWORD error = GetLastError();
        drop_inherited();
        return fail(error);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // A group of its own (Ctrl+C reaches only us, and we stop it), no console window, and
    // suspended until it is in the job.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    drop_inherited();
    if (started == 0) return fail(start_error);
    if (const HANDLE job = children_job(); job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    // Each pipe waits on the child too: a child that ends without opening its pipe, or
    // without reading it to the end, breaks it.
    const auto peer = [&] {
        HANDLE dup = nullptr;
        DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0);
        return dup != nullptr ? reinterpret_cast<std::intptr_t>(dup) : std::intptr_t{-1};
    };
    child.process = reinterpret_cast<std::intptr_t>(pi.hProcess);
    child.output_name = narrow(output_name.c_str());
    child.video = ChildPipe{};
    child.audio = ChildPipe{};
    child.video.handle_ = reinterpret_cast<std::intptr_t>(video);
    child.video.wake_ = reinterpret_cast<std::intptr_t>(video_wake);
    child.video.peer_ = peer();
    child.audio.handle_ = reinterpret_cast<std::intptr_t>(audio);
    child.audio.wake_ = reinterpret_cast<std::intptr_t>(audio_wake);
    child.audio.peer_ = peer();
    return true;
}

ChildEnd poll_child(std::intptr_t& process) {
    ChildEnd end;
    if (process == -1 || process == 0) {
        end.ended = true;
        return end;
    }
    const auto h = reinterpret_cast<HANDLE>(process);
    const DWORD r = WaitForSingleObject(h, 0);
    if (r == WAIT_TIMEOUT) return end;
    end.ended = true;
    DWORD code = 0;
    if (r == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code) != 0) end.code = static_cast<int>(code);
    CloseHandle(h);
    process = -1;
    return end;
}

// Windows has no polite stop: the child's inputs are closed already, and what it was
// writing is thrown away, so it is ended at once either way.
void stop_child(std::intptr_t process, bool) {
    if (process != -1 && process != 0) TerminateProcess(reinterpret_cast<HANDLE>(process), 1);
}

}  // namespace host::platform

#endif
