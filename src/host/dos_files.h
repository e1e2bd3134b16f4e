// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS file services on the host's file system, for the intro's temporary file.
//
// The intro writes the module to a relative name (the current directory), the player loads
// it and the intro deletes it. On a shared computer that name is not to be trusted: another
// user may have put a file, a link or a FIFO there, or another copy of the program may be
// using it. So a create makes a new file exclusively, never through a link, and keeps it
// open: a DOS open of the name (the player loading the module) reads this process's own file
// through that descriptor, never what is under the name now, and the delete removes the
// name only while it still is that file. Where the current directory cannot take the
// file (read-only, full, the name held by someone else), it goes to a private new directory
// under the system's temporary directory instead, with one line saying so; both are removed
// at the end. Whatever was created and is still there is removed on any way out. Handle 2 is
// standard error, as under DOS: what the program writes there goes to the host's stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class DosFiles {
public:
    DosFiles() = default;
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;
    ~DosFiles();

    // A DOS handle, or throws HostError when neither place can take the file.
    int create(const char* name);
    // Returns `count`, or throws HostError as create does.
    std::uint16_t write(int handle, const std::uint8_t* data, std::uint16_t count);
    // A handle reading the file created under `name` from its start, once it is completely
    // written; a negative DOS error code otherwise (only this program's own files are
    // opened: what someone else put under the name is never read).
    int open(const char* name);
    // The bytes read (0 at the end), or a negative DOS error code.
    int read(int handle, std::uint8_t* data, std::uint16_t count);
    void close(int handle);
    // Removes the name if it still is the file this program created there.
    void remove(const char* name);
    // Removes every file this program created and has not deleted yet, and the private
    // directory.
    void remove_created();

    // The file created under `name` and completely written, as a new descriptor reading from
    // its start; -1 with errno set when there is none.
    int open_written(const char* name);
    // Where the file created under `name` is ("" if none).
    std::string path_of(const char* name) const;

private:
    struct File {
        std::string name;          // as the program calls it
        std::string path;          // where it is on the host
        int fd = -1;               // kept open until the delete
        std::uint64_t device = 0;  // which file it is (platform::Entry)
        std::uint64_t number = 0;
        std::vector<std::uint8_t> bytes;  // written so far, to write again elsewhere
        bool in_private_dir = false;
        bool dos_open = false;
        int handle = 0;
    };

    struct Reader {
        int handle = 0;
        int fd = -1;
    };

    File* by_handle(int handle);
    // Creates `f.path` exclusively; false with errno (and `why`) on a failure.
    bool open_new(File& f, std::string& why);
    bool write_all(File& f, const std::uint8_t* data, std::size_t count);
    // Moves `f` to the private directory after `why` kept it from the current one.
    void move_to_private_dir(File& f, const std::string& why);
    void drop(File& f);
    void remove_private_dir();

    std::vector<File> files_;
    std::vector<Reader> readers_;
    std::string private_dir_;
    int next_handle_ = 5;  // DOS hands out 5 first: 0 to 4 are the standard devices
};

}  // namespace host
