// SPDX-License-Identifier: GPL-2.0-or-later
// What both hosts are to the intro: a machine::Host whose DOS file services are DosFiles,
// and the one way to run the intro on one, that cleans up whichever way the run ends.
#pragma once

#include <cstdint>

#include "host/dos_files.h"
#include "machine/pc.h"

namespace host {

// A host's DOS file calls, on DosFiles; both hosts are one of these.
class FileHost : public machine::Host {
public:
    int file_create(const char* name) override { return files_.create(name); }
    int file_open(const char* name) override { return files_.open(name); }
    int file_read(int handle, std::uint8_t* data, std::uint16_t count) override {
        return files_.read(handle, data, count);
    }
    std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) override {
        return files_.write(handle, data, count);
    }
    void file_close(int handle) override { files_.close(handle); }
    void file_delete(const char* name) override { files_.remove(name); }

    // After a normal end; after an error or an end at once (which also removes what the
    // program created).
    virtual void finish() = 0;
    virtual void abort() = 0;

    DosFiles& files() { return files_; }

protected:
    ~FileHost() = default;
    DosFiles files_;
};

// Runs the intro on `host` and returns its exit code. Whatever ends it early (a host error,
// an end at once) leaves through here with the host detached and aborted.
int run_intro_on(FileHost& host);

}  // namespace host
