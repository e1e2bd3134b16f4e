// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a recording are output files (host/output_file.h): written under a private
// name beside their final one, renamed into place by commit(), streamed into a FIFO or a
// device given as the output, and their descriptor handed to the encoder. The recorder
// wants a failure at once rather than at the end, so here every write reports it.
#pragma once

#include <cstdint>
#include <string>

#include "host/output_file.h"

namespace host {

class CaptureFile : public OutputFile {
public:
    // Throws HostError if `path` is a directory, exists without `force`, or its directory
    // cannot take a new file. With `force` whatever is under the name but a directory is
    // replaced (a link itself, never what it points to).
    CaptureFile(std::string path, bool force)
        : OutputFile(std::move(path), force ? Existing::replace : Existing::refuse, "--record") {}

    // Buffered; throw HostError naming the file and the system's reason (EndNow when a
    // signal broke a blocked write). A stream takes no write_at: its reader has the sizes
    // as they came.
    void write(const void* data, std::size_t n) {
        OutputFile::write(data, n);
        throw_if_failed();
    }
    void write_at(std::uint64_t offset, const void* data, std::size_t n) {
        OutputFile::write_at(offset, data, n);
        throw_if_failed();
    }
    void flush() {
        OutputFile::flush();
        throw_if_failed();
    }
    // Removes the temporary file.
    void discard() noexcept { abandon(); }
};

}  // namespace host
