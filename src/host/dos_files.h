// The DOS file services on the host's file system, for the intro's temporary file.
// A create replaces an existing file safely: the old one is removed first and the new one
// is created exclusively, never through a symbolic link, so a planted link cannot make the
// program write somewhere else. Whatever was created and is still there can be removed on
// any way out (window closed, signal, error).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "machine/pc.h"

namespace host {

class DosFiles {
public:
    int create(const char* name);
    std::uint16_t write(int handle, const std::uint8_t* data, std::uint16_t count);
    void close(int handle);
    void remove(const char* name);
    // Removes every file this program created and has not deleted yet.
    void remove_created();
    ~DosFiles();

private:
    std::map<int, std::string> open_;  // handle -> name
    std::set<std::string> created_;
};

// A host's DOS file calls, on DosFiles; both hosts are one of these.
class FileHost : public machine::Host {
public:
    int file_create(const char* name) override { return files_.create(name); }
    std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) override {
        return files_.write(handle, data, count);
    }
    void file_close(int handle) override { files_.close(handle); }
    void file_delete(const char* name) override { files_.remove(name); }

    // After a normal end; after an error or an end at once (which also removes what the
    // program created).
    virtual void finish() = 0;
    virtual void abort() = 0;

protected:
    ~FileHost() = default;
    DosFiles files_;
};

// Runs the intro on `host` and returns its exit code. Whatever ends it early (a host error,
// an end at once) leaves through here with the host detached and aborted.
int run_intro_on(FileHost& host);

}  // namespace host
