// SPDX-License-Identifier: GPL-2.0-or-later
// A machine::Host for tests that drive one part of the program rather than the whole intro:
// a retrace calls `on_retrace` (when set), a key wait does nothing, and the DOS files live
// in memory. `add_file` puts a file there for a DOS open to find; files the program creates
// and writes land there too; what it writes to standard error (handle 2) is kept in
// `standard_error`, as the user would read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/pc.h"

namespace testing_support {

class HostDouble final : public machine::Host {
public:
    std::function<void()> on_retrace;
    std::string standard_error;
    std::map<std::string, std::vector<std::uint8_t>> files;

    void add_file(const std::string& name, std::vector<std::uint8_t> bytes) { files[name] = std::move(bytes); }

    void retrace() override {
        if (on_retrace) on_retrace();
    }
    void wait_for_key() override {}

    int file_create(const char* name) override {
        files[name].clear();
        return open_handle(name, true);
    }
    int file_open(const char* name) override {
        if (files.count(name) == 0) return -machine::dos_file_not_found;
        return open_handle(name, false);
    }
    int file_read(int handle, std::uint8_t* data, std::uint16_t count) override {
        const auto h = handles_.find(handle);
        if (h == handles_.end()) return -machine::dos_invalid_handle;
        const std::vector<std::uint8_t>& bytes = files[h->second.name];
        std::size_t n = 0;
        for (; n < count && h->second.position < bytes.size(); ++n) data[n] = bytes[h->second.position++];
        return static_cast<int>(n);
    }
    std::uint16_t file_write(int handle, const std::uint8_t* data, std::uint16_t count) override {
        if (handle == machine::dos_stderr) {
            standard_error.append(data, data + count);
            return count;
        }
        const auto h = handles_.find(handle);
        if (h == handles_.end() || !h->second.writing) return 0;
        files[h->second.name].insert(files[h->second.name].end(), data, data + count);
        return count;
    }
    void file_close(int handle) override { handles_.erase(handle); }
    void file_delete(const char* name) override { files.erase(name); }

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
