// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a recording. Also streams into a FIFO or a device given as the output, and
// hands its descriptor to the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// One file of the recording, written under a private name beside its final one
// (".NAME.XXXXXX.partial", created exclusively, never through a link) and renamed into
// place by commit(). Until then, and if anything goes wrong, the final name is untouched
// and the temporary file is removed.
class CaptureFile {
public:
    // Throws HostError if `path` is a directory, exists without `force`, or its directory
    // cannot take a new file.
    CaptureFile(std::string path, bool force);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Buffered; throws HostError naming the file and the system's reason.
    void write(const void* data, std::size_t n);
    void write_at(std::uint64_t offset, const void* data, std::size_t n);
    void flush();
    // Closes the file and gives it its name (replacing an existing file only when forced).
    void commit();
    // Removes the temporary file.
    void discard();

private:
    [[noreturn]] void fail(const char* doing, int error) const;
    std::string path_;
    std::string temp_;
    bool force_ = false;
    bool stream_ = false;  // a FIFO or device, written into under its own name
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace host
