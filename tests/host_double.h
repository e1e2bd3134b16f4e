// SPDX-License-Identifier: GPL-2.0-or-later
// The tests' one machine::Host double. By itself it is for tests that drive one part of the
// program rather than the whole intro: a retrace calls `on_retrace` (when set), a key wait
// calls `on_key_wait` (when set), and the DOS files live in memory: `add_file` puts a file
// there for a DOS open to find; files the program creates and writes land there too; what it
// writes to standard error (handle 2) is kept in `standard_error`, as the user would read it.
// Every DOS file call is recorded in `calls`, in order, with its names, handles and bytes.
// A test that runs the whole intro keeps the files elsewhere (recording_host.h: on disk).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/pc.h"

namespace testing_support {

struct DosCall {
    enum Kind { create, open, read, write, close, remove } kind;
    std::string name;                 // create, open, remove
    int handle = -1;                  // create's and open's result; read's, write's and close's argument
    std::vector<std::uint8_t> bytes;  // write; what a read returned
    std::uint32_t retrace = 0;        // retraces before the call
};

class HostDouble : public machine::Host {
public:
    virtual ~HostDouble() = default;

    std::function<void()> on_retrace;
    std::function<void()> on_key_wait;
    std::string standard_error;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<DosCall> calls;

    void add_file(const std::string& name, std::vector<std::uint8_t> bytes) { files[name] = std::move(bytes); }

    void retrace() override {
        ++retraces_seen_;
        if (on_retrace) on_retrace();
    }
    void wait_for_key() override {
        if (on_key_wait) on_key_wait();
    }

    int file_create(const char* name) final {
        const int handle = create(name);
        calls.push_back({DosCall::create, name, handle, {}, retraces_seen_});
        return handle;
    }
    int file_open(const char* name) final {
        const int handle = open(name);
        calls.push_back({DosCall::open, name, handle, {}, retraces_seen_});
        return handle;
    }
    int file_read(int handle, std::uint8_t* data, std::uint16_t count) final {
        const int n = read(handle, data, count);
        calls.push_back({DosCall::read, {}, handle, {data, data + std::max(n, 0)}, retraces_seen_});
        return n;
    }
    std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) final {
        calls.push_back({DosCall::write, {}, handle, {data, data + count}, retraces_seen_});
        return write(handle, data, count);
    }
    void file_close(int handle) final {
        calls.push_back({DosCall::close, {}, handle, {}, retraces_seen_});
        close(handle);
    }
    void file_delete(const char* name) final {
        calls.push_back({DosCall::remove, name, -1, {}, retraces_seen_});
        remove(name);
    }

protected:
    // Where the files are: in `files`, unless a double for whole runs keeps them elsewhere.
    virtual int create(const char* name) {
        files[name].clear();
        return open_handle(name, true);
    }
    virtual int open(const char* name) {
        if (files.count(name) == 0) return -machine::dos_file_not_found;
        return open_handle(name, false);
    }
    virtual int read(int handle, std::uint8_t* data, std::uint16_t count) {
        const auto h = handles_.find(handle);
        if (h == handles_.end()) return -machine::dos_invalid_handle;
        const std::vector<std::uint8_t>& bytes = files[h->second.name];
        std::size_t n = 0;
        for (; n < count && h->second.position < bytes.size(); ++n) data[n] = bytes[h->second.position++];
        return static_cast<int>(n);
    }
    virtual std::uint16_t write(int handle, const std::uint8_t* data, std::uint16_t count) {
        if (handle == machine::dos_stderr) {
            standard_error.append(data, data + count);
            return count;
        }
        const auto h = handles_.find(handle);
        if (h == handles_.end() || !h->second.writing) return 0;
        files[h->second.name].insert(files[h->second.name].end(), data, data + count);
        return count;
    }
    virtual void close(int handle) { handles_.erase(handle); }
    virtual void remove(const char* name) { files.erase(name); }

private:
    struct Open {
        std::string name;
        bool writing = false;
        std::size_t position = 0;
    };

    int open_handle(const char* name, bool writing) {
        handles_[next_handle_] = {name, writing, 0};
        return next_handle_++;
    }

    std::map<int, Open> handles_;
    int next_handle_ = 5;
    std::uint32_t retraces_seen_ = 0;
};

// Makes `host` the machine's host for as long as it lives.
class HostInstalled {
public:
    explicit HostInstalled(machine::Host& host) { machine::pc.host = &host; }
    ~HostInstalled() { machine::pc.host = nullptr; }
    HostInstalled(const HostInstalled&) = delete;
    HostInstalled& operator=(const HostInstalled&) = delete;
};

}  // namespace testing_support
