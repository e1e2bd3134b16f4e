// SPDX-License-Identifier: GPL-2.0-or-later
// The files the program writes for the user: --wav, --trace, --export-module, --record,
// frame dumps and screenshots. A file is written under a private temporary name in its own
// directory (".NAME.XXXXXX.partial", created exclusively, never through a symbolic link) and
// renamed into place once it is complete, so its final name never holds half a file and
// nothing planted in a shared directory is written through. "-" is standard output; an
// existing FIFO or character device (a pipe, /dev/null, NUL) is written into as it is. Every
// write is checked: a failure names the file and the system's reason, and the unfinished
// file is removed, also when a second signal ends the program from its handler. Written
// binary on every system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// What to do when the final name is already taken.
enum class Existing {
    refuse,           // an error: the user did not ask to overwrite (no --force)
    replace_regular,  // --force: a regular file is replaced; anything else is an error
    replace,          // numbered dumps: whatever non-directory entry has the name is replaced
};

enum class OutputKind { standard_output, stream, new_file };

// The checks an OutputFile makes before it creates anything, for checking a command line as
// a whole first: "-" (not a terminal where `binary`), an existing FIFO or character device,
// or a name in a writable directory that is free or may be replaced. Throws HostError with
// the line an OutputFile would give.
OutputKind check_output_path(const std::string& path, Existing existing, const std::string& label = {},
                             bool binary = true);

class OutputFile {
public:
    // Opens the output, checking the final name first. `label` starts every message (the
    // option, e.g. "--wav"; may be empty). `binary` refuses a terminal as standard output.
    // Throws HostError.
    OutputFile(std::string path, Existing existing, std::string label = {}, bool binary = true);
    ~OutputFile();  // abandons a file that was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Buffered. After a failure nothing more is written and this returns false; the failure
    // is kept for throw_if_failed or commit. Safe on a thread of its own (the audio callback)
    // while no other call runs.
    bool write(const void* data, std::size_t count) noexcept;
    // Rewrites bytes already written, counted from the file's start (a header's sizes).
    // Only where seekable().
    bool write_at(std::uint64_t offset, const void* data, std::size_t count) noexcept;
    bool seekable() const { return seekable_; }
    bool failed() const { return error_.load(std::memory_order_acquire) != 0; }

    // Throws HostError for a failure so far (EndNow when a signal broke a blocked write),
    // after removing the unfinished file.
    void throw_if_failed();
    // Writes what is buffered, closes the file and puts it in place. Throws as above.
    void commit();
    // Closes and removes what was written (nothing of a stream). No-op once done.
    void abandon() noexcept;

    // The name the user gave ("standard output" for "-").
    const std::string& name() const { return name_; }
    // The final name as given, and the descriptor written to (for a program that writes
    // into the file itself, such as the encoder: nothing may be buffered then).
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Writes what is buffered. False after a failure, kept as write's are.
    bool flush() noexcept;

private:
    bool fail(int error) noexcept;
    [[noreturn]] void throw_failure();
    std::string message(const std::string& what, int error) const;

    std::string path_;
    std::string name_;
    std::string label_;
    std::string temp_;  // the temporary name; empty for a stream
    Existing existing_ = Existing::refuse;
    int fd_ = -1;
    bool own_fd_ = false;  // not standard output
    bool seekable_ = false;
    std::uint64_t base_ = 0;  // where the output starts in a seekable standard output
    bool done_ = false;
    std::vector<std::uint8_t> buffer_;
    std::atomic<int> error_{0};  // the first failure's errno
    int signal_ = 0;             // the signal that broke a blocked write
};

// Writes all of `data` to descriptor `fd`, going on after interruptions unless a signal is
// waiting to end the program (then false with errno EINTR). False with errno on a failure.
bool write_fully(int fd, const void* data, std::size_t count) noexcept;

}  // namespace host
