// SPDX-License-Identifier: GPL-2.0-or-later
// The host's file calls on the system underneath (host/platform/files.h), on Linux and, cross-
// built, under Wine: bytes go through unchanged, an existing name is never created over or
// written through, finished files move into place as asked, the lock between running copies
// is seen from a second open, and the folders the program falls back on are there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "data/module.h"
#include "host/platform/files.h"

namespace fs = std::filesystem;
namespace platform = host::platform;

namespace {

// A private directory of the test's own under the system's temporary directory, removed
// with everything in it.
class Scratch {
public:
    Scratch() : dir_(platform::make_private_directory(platform::temporary_directory(), "starwriter-files-test-")) {}
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(platform::native_path(dir_), ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool made() const { return !dir_.empty(); }
    const std::string& path() const { return dir_; }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

std::string file_bytes(const std::string& path) {
    std::ifstream in(platform::native_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream(platform::native_path(path), std::ios::binary) << bytes;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long long n = platform::write_some(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string got;
    char chunk[5];  // small, so that a read stopping at a byte would show
    long long n = 0;
    while ((n = platform::read_some(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the last read ends the file";
    return got;
}

// A link for the cases that need one; false where the system gives none to this user.
bool make_link(const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_symlink(platform::native_path(target), platform::native_path(link), ec);
    return !ec;
}

#ifdef _WIN32
constexpr const char* null_device = "NUL";
#else
constexpr const char* null_device = "/dev/null";
#endif

}  // namespace

// Text-mode C libraries turn LF into CR LF on writing, and stop reading at 0x1A: every file
// of the program is binary, whatever its bytes and its name.
TEST(PlatformFiles, BytesGoThroughUnchanged) {
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"line feeds", "lf.bin", "one\ntwo\n\n"},
        {"carriage returns and CR LF", "cr.bin", "a\rb\r\nc\n\r"},
        {"DOS end-of-file mark in the middle", "eof.bin",
         std::string("before\x1a"
                     "after\x1a",
                     13)},
        {"NUL bytes and the high half", "zeros.bin", std::string("\0\x80\xff\n\0\x1a\r", 7)},
        {"a module's header bytes", "module.tmp", std::string("M.K.\x7f\x0a\x0d\x1a\x00\x40", 10)},
        {"a name outside ASCII",
         "gr\xc3\xb6\xc3\x9f"
         "e-\xc3\xbc.bin",
         "\n\x1a\r\n"},
        {"an empty file", "empty.bin", ""},
        {"the show's module, as the intro writes it", "fnt3.tmp",
         std::string(reinterpret_cast<const char*>(data::module_data), data::module_data_size)},
    };
    Scratch s;
    ASSERT_TRUE(s.made());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = s / c.name;
        const int fd = platform::create_new(path.c_str(), 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(write_all(fd, c.bytes));
        platform::Entry written;
        ASSERT_TRUE(platform::inspect(fd, written));
        EXPECT_TRUE(written.regular);
        EXPECT_EQ(written.size, c.bytes.size()) << "the file holds exactly what was written";
        // A second descriptor reads the same file from its start, as the player loads the module.
        const int again = platform::duplicate(fd);
        ASSERT_GE(again, 0);
        ASSERT_TRUE(platform::rewind(again));
        EXPECT_EQ(read_all(again), c.bytes);
        EXPECT_TRUE(platform::close(again));
        EXPECT_TRUE(platform::close(fd));

        EXPECT_EQ(file_bytes(path), c.bytes) << "as any other program reads it";
        const int in = platform::open_read(path.c_str());
        ASSERT_GE(in, 0) << std::strerror(errno);
        EXPECT_EQ(read_all(in), c.bytes);
        EXPECT_TRUE(platform::close(in));
    }
}

// A header's sizes are written at the end, at the file's start; the writes after them go on
// where they were.
TEST(PlatformFiles, AWriteAtAnOffsetLeavesThePositionAlone) {
    Scratch s;
    ASSERT_TRUE(s.made());
    const std::string path = s / "header.wav";
    const int fd = platform::create_new(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, "0123456789"));
    EXPECT_EQ(platform::write_some_at(fd, "\n\x1a", 2, 2), 2);
    EXPECT_EQ(platform::position(fd), 10);
    EXPECT_TRUE(write_all(fd, "X\n"));
    EXPECT_TRUE(platform::close(fd));
    EXPECT_EQ(file_bytes(path),
              "01\n\x1a"
              "456789X\n");
}

// A new file is only ever new: an existing name, whatever it is, is refused and left as it
// was, and a link under the name is never followed.
TEST(PlatformFiles, CreateNewRefusesEveryExistingName) {
    struct Case {
        const char* what;
        bool (*plant)(const Scratch&, const std::string& path);  // false: cannot be made here
    };
    const Case cases[] = {
        {"a file",
         [](const Scratch&, const std::string& p) {
             put_file(p, "the user's own\n");
             return true;
         }},
        {"an empty file",
         [](const Scratch&, const std::string& p) {
             put_file(p, "");
             return true;
         }},
        {"a directory",
         [](const Scratch&, const std::string& p) { return fs::create_directory(platform::native_path(p)); }},
        {"a link to someone's file",
         [](const Scratch& s, const std::string& p) {
             put_file(s / "victim", "precious\n");
             return make_link(s / "victim", p);
         }},
        {"a link to nowhere", [](const Scratch& s, const std::string& p) { return make_link(s / "not-there", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        ASSERT_TRUE(s.made());
        const std::string path = s / "fnt3.tmp";
        if (!c.plant(s, path)) {
            std::printf("  (no links on this system: '%s' not checked)\n", c.what);
            continue;
        }
        errno = 0;
        const int fd = platform::create_new(path.c_str(), 0600);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EEXIST);
        if (fd >= 0) platform::close(fd);
        if (fs::exists(platform::native_path(s / "victim"))) {
            EXPECT_EQ(file_bytes(s / "victim"), "precious\n");
        }
        EXPECT_FALSE(fs::exists(platform::native_path(s / "not-there"))) << "nothing was made through the link";
    }
    // A name of its own is new each time, in the folder asked for, whatever that is called.
    Scratch s;
    ASSERT_TRUE(s.made());
    const std::string folder = s / "bilder-\xc3\xa4";
    ASSERT_TRUE(fs::create_directory(platform::native_path(folder)));
    std::string first, second;
    const int a = platform::create_unique(folder, ".out.", ".partial", first);
    const int b = platform::create_unique(folder, ".out.", ".partial", second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        const std::string base = platform::utf8_path(platform::native_path(name).filename());
        EXPECT_EQ(base.rfind(".out.", 0), 0u) << base;
        EXPECT_EQ(base.size(), std::string(".out.XXXXXX.partial").size()) << base;
        EXPECT_EQ(platform::utf8_path(platform::native_path(name).parent_path()), folder);
        EXPECT_TRUE(fs::is_regular_file(platform::native_path(name)));
    }
    platform::close(a);
    platform::close(b);
}

// A finished file moves into place: over what is there when replacing (a link goes itself,
// never what it points to), and not at all when something is there and it may not.
TEST(PlatformFiles, FinishedFilesMoveIntoPlaceAsAsked) {
    struct Case {
        const char* what;
        bool replace;
        std::string_view existing;  // what is under the final name: "file", "link" or nothing
        bool moved;
        const char* final_bytes;
    };
    const Case cases[] = {
        {"replace over an existing file", true, "file", true, "new\r\n"},
        {"replace where nothing is", true, "", true, "new\r\n"},
        {"replace over a link", true, "link", true, "new\r\n"},
        {"no-replace where nothing is", false, "", true, "new\r\n"},
        {"no-replace refuses an existing file", false, "file", false, "old\n"},
        {"no-replace refuses a link", false, "link", false, "precious\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        ASSERT_TRUE(s.made());
        const std::string from = s / ".out.wav.abcdef.partial";
        const std::string to = s / "out.wav";
        put_file(from, "new\r\n");
        put_file(s / "victim", "precious\n");
        if (c.existing == "file") put_file(to, "old\n");
        if (c.existing == "link" && !make_link(s / "victim", to)) {
            std::printf("  (no links on this system: '%s' not checked)\n", c.what);
            continue;
        }
        errno = 0;
        const bool moved = c.replace ? platform::replace_file(from.c_str(), to.c_str())
                                     : platform::rename_no_replace(from.c_str(), to.c_str());
        EXPECT_EQ(moved, c.moved) << std::strerror(errno);
        if (!c.moved) {
            EXPECT_EQ(errno, EEXIST);
        }
        EXPECT_EQ(file_bytes(to), c.final_bytes);
        EXPECT_EQ(fs::exists(platform::native_path(from)), !c.moved) << "the temporary name goes with the move";
        EXPECT_EQ(file_bytes(s / "victim"), "precious\n") << "a link's target is never written";
        if (c.moved) {
            EXPECT_FALSE(fs::is_symlink(platform::native_path(to)));
        }
    }
}

// A running copy's temporary file is locked; one a killed run left behind is not, and
// neither is someone else's file. The lock never keeps the file from being read.
TEST(PlatformFiles, TheLockIsSeenFromASecondOpen) {
    Scratch s;
    ASSERT_TRUE(s.made());
    const std::string path = s / "fnt3.tmp";
    const int fd = platform::create_new(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, "M.K.\n\x1a"));
    EXPECT_FALSE(platform::locked_by_another_run(path.c_str())) << "not locked yet";
    ASSERT_TRUE(platform::lock_for_this_run(fd));

    struct Case {
        const char* what;
        std::string path;
        bool held;
    };
    put_file(s / "left-behind", "an old module");
    const Case cases[] = {
        {"the locked file", path, true},
        {"a file nobody holds", s / "left-behind", false},
        {"no file", s / "not-there", false},
        {"a directory", s.path(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::locked_by_another_run(c.path.c_str()), c.held) << c.what;

    // The player reads the locked file through a second open, and so may anyone.
    const int reader = platform::open_read(path.c_str());
    ASSERT_GE(reader, 0) << std::strerror(errno);
    EXPECT_EQ(read_all(reader), "M.K.\n\x1a");
    platform::close(reader);
    EXPECT_EQ(file_bytes(path), "M.K.\n\x1a");

    EXPECT_TRUE(platform::close(fd));
    EXPECT_FALSE(platform::locked_by_another_run(path.c_str())) << "a closed file's lock is gone with it";
}

// What is under a name, through links or not; and the same file seen through a name and
// through its descriptor.
TEST(PlatformFiles, InspectTellsWhatIsThere) {
    Scratch s;
    ASSERT_TRUE(s.made());
    put_file(s / "file", "12345");
    fs::create_directory(platform::native_path(s / "dir"));
    const bool links = make_link(s / "file", s / "link");
    struct Case {
        std::string path;
        bool follow;
        bool exists, regular, directory, stream, link;
        std::uint64_t size;
    };
    std::vector<Case> cases = {
        {s / "file", false, true, true, false, false, false, 5},
        {s / "dir", true, true, false, true, false, false, 0},
        {s / "missing", true, false, false, false, false, false, 0},
        {null_device, true, true, false, false, true, false, 0},
    };
    if (links) {
        cases.push_back({s / "link", true, true, true, false, false, false, 5});
        cases.push_back({s / "link", false, true, false, false, false, true, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.follow ? " (following links)" : ""));
        platform::Entry e;
        errno = 0;
        EXPECT_EQ(platform::inspect(c.path.c_str(), c.follow, e), c.exists);
        if (!c.exists) {
            EXPECT_EQ(errno, ENOENT);
        }
        EXPECT_EQ(e.exists, c.exists);
        EXPECT_EQ(e.regular, c.regular);
        EXPECT_EQ(e.directory, c.directory);
        EXPECT_EQ(e.stream, c.stream);
        EXPECT_EQ(e.link, c.link);
        if (c.regular) {
            EXPECT_EQ(e.size, c.size);
        }
    }
    platform::Entry by_name, by_fd;
    const int fd = platform::open_read((s / "file").c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::inspect((s / "file").c_str(), false, by_name));
    ASSERT_TRUE(platform::inspect(fd, by_fd));
    EXPECT_EQ(by_name.device, by_fd.device);
    EXPECT_EQ(by_name.number, by_fd.number);
    platform::close(fd);
    platform::Entry dir;
    ASSERT_TRUE(platform::inspect((s / "dir").c_str(), true, dir));
    EXPECT_NE(dir.number, by_name.number) << "another file is another number";

    // Links are never read through, and a device takes writes as it is.
    if (links) {
        const int through = platform::open_read((s / "link").c_str());
        EXPECT_EQ(through, -1);
        if (through >= 0) platform::close(through);
    }
    const int null = platform::open_write_existing(null_device);
    ASSERT_GE(null, 0) << std::strerror(errno);
    EXPECT_EQ(platform::write_some(null, "abc\n", 4), 4);
    platform::close(null);
    EXPECT_TRUE(platform::writable_directory((s / "dir").c_str()));
    EXPECT_FALSE(platform::writable_directory((s / "file").c_str()));
    EXPECT_FALSE(platform::writable_directory((s / "missing").c_str()));
}

// The folders the program falls back on when the current one will not take its files.
TEST(PlatformFiles, TheFallbackFoldersAreThere) {
    const std::string tmp = platform::temporary_directory();
    ASSERT_FALSE(tmp.empty());
    EXPECT_TRUE(fs::is_directory(platform::native_path(tmp))) << tmp;

    // The private directory for the temporary file: new each time, and removable when empty.
    const std::string a = platform::make_private_directory(tmp, "starwriter-files-test-");
    const std::string b = platform::make_private_directory(tmp, "starwriter-files-test-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(platform::native_path(a)));
#ifndef _WIN32
    EXPECT_EQ(fs::status(platform::native_path(a)).permissions(), fs::perms::owner_all)
        << "only this user may enter it";
#endif
    const std::string inside = a + "/fnt3.tmp";
    const int fd = platform::create_new(inside.c_str(), 0600);
    ASSERT_GE(fd, 0);
    platform::close(fd);
    EXPECT_FALSE(platform::remove_directory(a.c_str())) << "not while a file is in it";
    EXPECT_TRUE(platform::remove_file(inside.c_str()));
    EXPECT_TRUE(platform::remove_directory(a.c_str()));
    EXPECT_TRUE(platform::remove_directory(b.c_str()));
    EXPECT_FALSE(fs::exists(platform::native_path(a)));

    // The folders for screenshots, from the real environment.
    const platform::Environment env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
    const std::string home = platform::home_directory(env);
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(fs::is_directory(platform::native_path(home))) << home;
#ifdef _WIN32
    // Windows always has a Pictures folder of its own.
    const std::string pictures = platform::pictures_directory(env);
    EXPECT_FALSE(pictures.empty());
    EXPECT_TRUE(fs::is_directory(platform::native_path(pictures))) << pictures;
#else
    // The XDG one, from a home of the test's own.
    Scratch s;
    ASSERT_TRUE(s.made());
    const std::string fake_home = s / "home";
    fs::create_directories(platform::native_path(fake_home + "/Bilder"));
    const platform::Environment fake = [&](const char* name) -> const char* {
        if (std::string_view(name) == "HOME") return fake_home.c_str();
        if (std::string_view(name) == "XDG_CONFIG_HOME") return "/nonexistent";
        return nullptr;
    };
    EXPECT_EQ(platform::pictures_directory(fake), "") << "no pictures folder named";
    EXPECT_EQ(platform::home_directory(fake), fake_home);
    fs::create_directories(platform::native_path(fake_home + "/.config"));
    put_file(fake_home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    const platform::Environment named = [&](const char* name) -> const char* {
        return std::string_view(name) == "HOME" ? fake_home.c_str() : nullptr;
    };
    EXPECT_EQ(platform::pictures_directory(named), fake_home + "/Bilder");
#endif
}
