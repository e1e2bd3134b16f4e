// SPDX-License-Identifier: GPL-2.0-or-later
// The program's files on a computer shared with others: the temporary module file in a
// read-only or shared directory, two shows in one directory, the outputs on a full disk,
// planted links, existing files and --force, standard output, and the WAV header's forms.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/capture/png_writer.h"
#include "host/capture/wav_writer.h"
#include "host/dos_files.h"
#include "host/errors.h"
#include "png_reader.h"
#include "program.h"

namespace {

using namespace testing_support;

// Builds one shell line: cd, then prefix, the quoted program, args and redirect, joined without
// separators. So a prefix must end with a space and a redirect must begin with one. args and
// redirect are parsed by the shell, and a relative redirect target is opened after the cd: with "
// > module.mod" the file lands in cwd. The paths stand in single quotes, so they must not contain
// one.
Result run_in(const fs::path& cwd, const std::string& args, const std::string& prefix = "",
              const std::string& redirect = "") {
    // In braces: a redirection of standard output leaves the messages on the pipe.
    // Under run_command's time limit: a hang fails the test at once instead of stopping the suite.
    return run_command("{ cd '" + cwd.string() + "' && " + prefix + "'" STARWRITER_BINARY "' " + args + redirect +
                       "; }");
}

// Counts newline characters, so a message without its final newline counts as 0 lines and fails
// the one-line checks.
std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// An empty part is found in every string. The tables below use this: a case whose `says` is ""
// accepts any output.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The second user: root can replace anything, so the program runs as nobody where it must
// meet another user's files. Empty when that is not possible; `why` says why.
bool second_user(std::string& prefix, std::string& why) {
    // The checks go from cheap to costly, and the last one needs the prefix. It is therefore
    // already filled in when that check fails: callers must go by the return value, not by whether
    // prefix is empty.
    if (::geteuid() != 0) {
        why = "needs root to play two users";
        return false;
    }
    if (run_command("command -v setpriv").exit_code != 0) {
        why = "root without setpriv";
        return false;
    }
    // The trailing space matters because run_in puts the program's name directly behind it.
    // Clearing the groups keeps root's supplementary groups from still giving access to the
    // planted files.
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // A build tree in a folder private to root (a package build's scratch folder) keeps
    // nobody from the program itself.
    if (run_command(prefix + "test -x '" STARWRITER_BINARY "'").exit_code != 0) {
        why = "nobody cannot reach the program " STARWRITER_BINARY;
        return false;
    }
    return true;
}

// A small file system of its own that fills up, while root may mount one.
struct SmallDisk {
    // Declare it after the ScratchDir that holds it: locals are destroyed in reverse order, so the
    // unmount comes before the scratch directory's own end.
    fs::path path;
    // Stays false when the mount is refused. The path is then an ordinary directory on the real
    // disk, so a test must look at this before it calls fill_leaving.
    bool mounted = false;
    SmallDisk(const fs::path& where, const char* size) : path(where) {
        fs::create_directory(path);
        // Mode 0777 on the root of the new file system lets users other than root create files
        // there too.
        const std::string options = std::string("size=") + size + ",mode=0777";
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // The detaching unmount succeeds even while something still has a file open there; a plain
        // one would fail as busy and leave the mount behind.
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    // Leaves about `free_bytes` free.
    void fill_leaving(std::size_t free_bytes) const {
        // Fills the disk to the brim and then cuts the filler back. tmpfs hands out whole pages,
        // hence "about": with 64k and 4096-byte pages, a filler of 65536 bytes cut by 1024 still
        // covers 16 pages, so new data finds no page, while cut by 6000 it is 59536 bytes on 15
        // pages and one page is free.
        std::ofstream f(path / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // The loop has no other end than a failed write, so the disk must have a limit of its own.
        while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        // Closed before the size is read, so that no buffered data can change the file afterwards.
        f.close();
        const auto size = fs::file_size(path / "filler");
        // Guards the unsigned subtraction: a filler smaller than free_bytes is cut to 0 instead of
        // wrapping round to a huge size.
        fs::resize_file(path / "filler", size > free_bytes ? size - free_bytes : 0);
    }
};

// The runs that are compared with reference_audio use this same script, since the WAV files must
// match byte for byte. The inner quotes are for the shell and keep the keys one argument.
const std::string show_keys = "--headless --keys 'y y 3 2 9 @60 esc'";

// The samples of a run in a clean directory: what the show's own module sounds like.
std::string reference_audio(const ScratchDir& s) {
    // A directory of its own keeps this run's files out of the directories whose entries the tests
    // list.
    const fs::path dir = s / "reference";
    fs::create_directories(dir);
    const Result r = run_in(dir, show_keys + " --wav ref.wav");
    // EXPECT, not ASSERT: the fatal form returns without a value, which a function returning a
    // string cannot do.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string wav = file_bytes(dir / "ref.wav");
    // 44 bytes are the plain WAV header. Without this floor, two runs that both wrote nothing but
    // a header would compare equal and prove nothing about the music.
    EXPECT_GT(wav.size(), 44u + 10000) << "the reference run plays music";
    return wav;
}

}  // namespace

// --- The temporary module file ------------------------------------------------------------

TEST(TemporaryFile, AnotherUsersFileIsNeverPlayedAndTheShowKeepsItsMusic) {
    // Root plays the owner of the planted files and the program runs as nobody, because root
    // itself would be able to replace them whatever their owner or the directory's mode.
    std::string as_nobody, why;
    if (!second_user(as_nobody, why)) GTEST_SKIP() << why;
    ScratchDir s(ScratchDir::ForOthers{STARWRITER_BINARY_DIR "/tests"});
    ::chmod(s.path().c_str(), 0755);
    const std::string reference = reference_audio(s);
    const fs::path out = s / "out";
    const fs::path tmp = s / "tmp";  // the program's temporary directory, watched for leftovers
    fs::create_directory(out);
    fs::create_directory(tmp);
    ::chmod(out.c_str(), 0777);
    ::chmod(tmp.c_str(), 01777);
    // The link case points here. The check after the loop shows whether anything was written
    // through the link.
    std::ofstream(s / "victim") << "the other user's own file";

    struct Case {
        const char* what;
        mode_t dir_mode;
        // A std::function rather than a plain function pointer, since the link case captures the
        // scratch directory.
        std::function<void(const fs::path&)> plant;  // as root, the other user
        const char* says;
    };
    // In 0555 nobody can create no file at all. In 01777 it can, but the sticky bit stops it from
    // deleting or renaming root's fnt3.tmp, so the name stays taken. The FIFO has no other end, so
    // a plain open of it would hang until run_command's time limit.
    const Case cases[] = {
        {"a read-only directory", 0555, [](const fs::path&) {}, "cannot create fnt3.tmp in the current directory"},
        {"a planted file in a shared directory", 01777,
         [](const fs::path& d) { std::ofstream(d / "fnt3.tmp") << "not the show's module"; },
         "cannot replace fnt3.tmp"},
        {"a planted FIFO in a shared directory", 01777,
         [](const fs::path& d) { ::mkfifo((d / "fnt3.tmp").c_str(), 0666); }, "cannot replace fnt3.tmp"},
        {"a planted link in a shared directory", 01777,
         [&](const fs::path& d) { fs::create_symlink(s / "victim", d / "fnt3.tmp"); }, "cannot replace fnt3.tmp"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number follows the table's order; the FIFO check after the loop relies on the FIFO
        // being the third case.
        const fs::path dir = s / ("case" + std::to_string(++n));
        fs::create_directory(dir);
        c.plant(dir);
        // Taken after planting and before the run, so the later comparison shows both a removed
        // plant and an added file.
        const auto planted_before = entries(dir);
        ::chmod(dir.c_str(), c.dir_mode);
        const std::string wav = (out / ("a" + std::to_string(n) + ".wav")).string();
        // The TMPDIR assignment stands before setpriv, which passes its environment on to the
        // program. The WAV goes to `out`, which nobody may write to, and so stays out of the
        // directory being compared.
        const Result r = run_in(dir, show_keys + " --wav '" + wav + "'", "TMPDIR='" + tmp.string() + "' " + as_nobody);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(has(r.out, c.says)) << r.out;
        EXPECT_TRUE(has(r.out, tmp.string() + "/starwriter-")) << "says where the file went: " << r.out;
        // The reason and the new location have to share a single line; two separate messages would
        // fail here.
        EXPECT_EQ(line_count(r.out), 1u) << r.out;
        EXPECT_EQ(file_bytes(wav), reference) << "the show played its own module";
        EXPECT_EQ(entries(dir), planted_before) << "what was there stays, nothing is added";
        EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "the private directory is gone";
    }
    EXPECT_EQ(file_bytes(s / "victim"), "the other user's own file");
    EXPECT_TRUE(fs::is_fifo(s / "case3" / "fnt3.tmp"));
}

// Drives host::DosFiles directly in this process, since the name has to change between close and
// open_written, a moment a test cannot hit from outside a running program. The names are relative,
// hence the change of the current directory.
TEST(TemporaryFile, ANameReplacedAfterTheCreateIsNeitherLoadedNorDeleted) {
    ScratchDir s;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(s.path());
    struct Case {
        const char* what;
        std::function<void()> replace;  // what someone does to the name after our create
        // Whether something still bears the name after files.remove: true where another file or a
        // FIFO took its place, false where the name was deleted.
        bool name_left;
    };
    const Case cases[] = {
        {"a file renamed over it",
         [] {
             std::ofstream("theirs") << "THEIRS";
             fs::rename("theirs", "fnt3.tmp");
         },
         true},
        {"a FIFO put in its place",
         [] {
             fs::remove("fnt3.tmp");
             ::mkfifo("fnt3.tmp", 0600);
         },
         true},
        {"the name deleted", [] { fs::remove("fnt3.tmp"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::DosFiles files;
        // The order is the point of the test: create, write and close give the object its own
        // file, then the name changes hands, and open_written and remove must still tell its own
        // file from whatever bears the name now.
        const int handle = files.create("fnt3.tmp");
        const std::uint8_t ours[] = {'O', 'U', 'R', 'S'};
        EXPECT_EQ(files.write(handle, ours, 4), 4);
        files.close(handle);
        c.replace();
        // Must succeed even in the case where the name no longer exists, so looking the name up in
        // the directory is not enough to pass.
        const int fd = files.open_written("fnt3.tmp");
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char got[16] = {};
        EXPECT_EQ(::read(fd, got, sizeof got), 4);
        ::close(fd);
        // got starts zeroed and is larger than the four bytes read, so the string ends right after
        // them; a longer read would show as a difference.
        EXPECT_EQ(std::string(got), "OURS") << "the player reads the file this program wrote";
        files.remove("fnt3.tmp");
        // symlink_status looks at the name itself and does not follow a link.
        EXPECT_EQ(fs::exists(fs::symlink_status("fnt3.tmp")), c.name_left) << "what they put there stays";
        // After the FIFO case this is skipped: reading a FIFO that has no writer would block.
        if (fs::is_regular_file("fnt3.tmp")) {
            EXPECT_EQ(file_bytes("fnt3.tmp"), "THEIRS");
        }
        // Clears the name for the next case; removing a name that is already gone is not an error.
        fs::remove("fnt3.tmp");
    }
    host::DosFiles files;
    // A fresh object has created nothing, so it must refuse the name.
    EXPECT_EQ(files.open_written("fnt3.tmp"), -1) << "nothing is loaded that this program did not write";
    fs::current_path(old_cwd);
}

TEST(TemporaryFile, TwoShowsInOneDirectoryKeepTheirOwnFiles) {
    ScratchDir s;
    const std::string reference = reference_audio(s);
    const fs::path dir = s / "shared";
    fs::create_directory(dir);

    // The first show stops in the middle, its trace into a pipe that nobody reads yet.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so this end is opened before the show starts.
    // O_NONBLOCK lets the open return while there is no writer yet. As nothing is read, the show
    // halts in a write once the pipe's buffer is full, with its module file still in use.
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunOptions first_options;
    first_options.cwd = dir;
    first_options.out = Output::discard;
    // Long enough for the other shows to run while the first one waits, but a first show that
    // never ends is still stopped.
    first_options.time_limit = std::chrono::seconds(60);
    Process first(
        starwriter_argv({"--headless", "--keys", "y y 3 2 9 @2000 esc", "--wav", "first.wav", "--trace", "pipe"}),
        first_options);
    // Its module file is in place once the pipe holds the show's frames.
    for (int i = 0; i < 500 && !fs::exists(dir / "fnt3.tmp"); ++i) ::usleep(10000);
    // The loop above polls for up to 500 times 10 ms, 5 seconds; without this check a show that
    // failed to start would only surface as puzzling failures further down.
    ASSERT_TRUE(fs::exists(dir / "fnt3.tmp"));
    ::usleep(200000);
    // The inode number identifies the file itself. A file deleted and created again under the same
    // name would pass an existence check, but normally not the comparison of before and after.
    struct stat before {};
    ::stat((dir / "fnt3.tmp").c_str(), &before);

    // Meanwhile others come and go in the same directory.
    const Result second = run_in(dir, show_keys + " --wav second.wav");
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_TRUE(has(second.out, "in use by another show")) << second.out;
    EXPECT_EQ(file_bytes(dir / "second.wav"), reference);
    // Four shows at once, all competing for the same name while the first one holds it; the bare
    // wait returns when all four have ended.
    const Result others = run_command("cd '" + dir.string() + "' && for i in 1 2 3 4; do '" STARWRITER_BINARY "' " +
                                      show_keys + " --wav other$i.wav & done; wait");
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(file_bytes(dir / ("other" + std::to_string(i) + ".wav")), reference) << i << ": " << others.out;
    struct stat after {};
    ASSERT_EQ(::stat((dir / "fnt3.tmp").c_str(), &after), 0) << "the first show's file is still there";
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Let the first show go on to its end.
    ::fcntl(reader, F_SETFL, 0);
    // With O_NONBLOCK cleared, read waits for data instead of failing on an empty pipe, and
    // returns 0 once the show has closed its end. Draining must come before first.wait(): the show
    // would otherwise stay stuck in its write until the time limit.
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);
    const Outcome first_end = first.wait();
    EXPECT_EQ(first_end.exit_code, 0) << first_end.err;
    EXPECT_FALSE(fs::exists(dir / "fnt3.tmp"));
    // The first show ran to @2000, not @60, so `reference` does not fit it; the same script is run
    // again with the directory to itself.
    const Result alone = run_in(dir, "--headless --keys 'y y 3 2 9 @2000 esc' --wav alone.wav");
    EXPECT_EQ(file_bytes(dir / "first.wav"), file_bytes(dir / "alone.wav")) << "the first show's music was its own";
    EXPECT_FALSE(fs::exists(dir / "fnt3.tmp"));
}

TEST(TemporaryFile, AFullDiskMovesItToThePrivateDirectoryOrEndsTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    ScratchDir s;
    // Made on the normal disk before the small ones are mounted, so lack of space cannot touch it.
    const std::string reference = reference_audio(s);
    SmallDisk here(s / "here", "64k");
    SmallDisk tmp(s / "tmp", "64k");
    if (!here.mounted || !tmp.mounted) GTEST_SKIP() << "mount refused: " << std::strerror(errno);
    // Here only the current directory is full; `tmp` is filled for the second half. The WAV files
    // go to the scratch directory, so the module file is the one that meets the full disk.
    here.fill_leaving(1024);

    // The current directory is full: the module goes to the private directory.
    Result r =
        run_in(here.path, show_keys + " --wav '" + (s / "a.wav").string() + "'", "TMPDIR='" + tmp.path.string() + "' ");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "cannot write fnt3.tmp in the current directory (No space left on device)")) << r.out;
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
    EXPECT_EQ(file_bytes(s / "a.wav"), reference);
    // The attempt in the current directory must clean up after itself: a cut-off fnt3.tmp beside
    // the filler fails here.
    EXPECT_EQ(entries(here.path), std::vector<std::string>{"filler"});
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{});

    // Both are full: one line, exit 2, nothing left anywhere.
    tmp.fill_leaving(1024);
    r = run_in(here.path, show_keys + " --wav '" + (s / "b.wav").string() + "'", "TMPDIR='" + tmp.path.string() + "' ");
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(has(r.out, "No space left on device")) << r.out;
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
    EXPECT_EQ(entries(here.path), std::vector<std::string>{"filler"});
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{"filler"});
    // The run fails over its module file, and the WAV it was asked for must not appear either.
    EXPECT_FALSE(fs::exists(s / "b.wav"));
}

// --- The outputs -----------------------------------------------------------------------------

TEST(Outputs, AFullDiskEndsTheRunWithOneLineAndLeavesNoDamagedFile) {
    struct Case {
        const char* args;  // NAME: a name on the full disk
        const char* names;
    };
    const Case cases[] = {
        {"--headless --keys 'y y 3 2 9 @400 esc' --wav NAME", "out"},
        {"--headless --keys 'n n @400 esc' --trace NAME", "out"},
        {"--export-module NAME", "out"},
        {"--headless --keys 'n n @40 esc' --dump-frames NAME", "out/"},
    };
    // /dev/full through a path, and standard output on it.
    for (const Case& c : cases) {
        // A dump needs a directory, which neither a device nor standard output can be; this case
        // runs on the small disk below.
        if (has(c.args, "--dump-frames")) continue;
        for (const char* target : {"/dev/full", "-"}) {
            ScratchDir s;
            std::string args = c.args;
            // Replaces the four letters of NAME: "--export-module NAME" becomes "--export-module
            // /dev/full". With "-" the shell points standard output at /dev/full instead, and the
            // message has to name it in words, as there is no path.
            args.replace(args.find("NAME"), 4, target);
            const Result r = run_in(s.path(), args, "", std::string(target) == "-" ? " >/dev/full" : "");
            EXPECT_EQ(r.exit_code, 2) << args << ": " << r.out;
            EXPECT_TRUE(has(r.out, std::string(target) == "-" ? "standard output" : "/dev/full"))
                << args << ": " << r.out;
            EXPECT_TRUE(has(r.out, "No space left on device")) << args << ": " << r.out;
            EXPECT_EQ(line_count(r.out), 1u) << args << ": " << r.out;
            // The module file of the show must be gone as well, not just the output.
            EXPECT_EQ(entries(s.path()), std::vector<std::string>{}) << args;
        }
    }
    // The part above needs no privileges and has run by now; the skip leaves out the mounted disks
    // alone.
    if (::geteuid() != 0) GTEST_SKIP() << "a full file system needs root to mount a small one";
    for (const Case& c : cases) {
        ScratchDir s;
        SmallDisk disk(s / "disk", "64k");
        if (!disk.mounted) GTEST_SKIP() << "mount refused: " << std::strerror(errno);
        // 6000 bytes rather than 1024: an output can begin and then run out of space, which is the
        // case that could leave a damaged file.
        disk.fill_leaving(6000);
        std::string args = c.args;
        args.replace(args.find("NAME"), 4, (disk.path / "out").string());
        const Result r = run_in(s.path(), args);
        EXPECT_EQ(r.exit_code, 2) << args << ": " << r.out;
        EXPECT_TRUE(has(r.out, (disk.path / "out").string())) << args << ": " << r.out;
        EXPECT_TRUE(has(r.out, "No space left on device")) << args << ": " << r.out;
        EXPECT_EQ(line_count(r.out), 1u) << args << ": " << r.out;
        if (has(c.args, "--dump-frames")) {
            // The frames written before are whole; no half frame and no temporary file.
            for (const std::string& e : entries(disk.path / "out")) {
                // A leading dot marks a temporary name, which must not outlive the run.
                EXPECT_NE(e[0], '.') << e;
                if (e.size() > 4 && e.substr(e.size() - 4) == ".png") {
                    // Decoding the picture proves it whole; a cut-off PNG would make the reader
                    // throw.
                    EXPECT_NO_THROW(testing_support::read_indexed_png((disk.path / "out" / e).string())) << e;
                } else {
                    // The other dump files have a fixed size, so a single missing byte shows.
                    EXPECT_EQ(fs::file_size(disk.path / "out" / e), 4000u) << e;
                }
            }
        } else {
            EXPECT_EQ(entries(disk.path), std::vector<std::string>{"filler"}) << args;
        }
        // The run starts in the scratch directory, so that is where its module file would be left.
        EXPECT_FALSE(fs::exists(s / "fnt3.tmp"));
    }
}

TEST(Outputs, AnExistingFileIsKeptUnlessForcedAndOnlyARegularFileIsReplaced) {
    ScratchDir s;
    std::ofstream(s / "victim") << "precious";
    struct Case {
        const char* option;
        const char* run;  // the rest of the command line
    };
    const Case options[] = {
        {"--wav", "--headless --keys 'y y 3 2 9 @5 esc'"},
        {"--trace", "--headless --keys 'n n @5 esc'"},
        {"--export-module", ""},
    };
    // One kind of thing already standing at the target. Every option is run against every kind, 3
    // times 6 runs, each with a fresh target, so no run sees what another left.
    struct Existing {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool force;
        int exit_code;
        const char* says;
        bool replaced;
    };
    // Force opens the way for a regular file alone. A link is refused even then, whether or not it
    // leads anywhere, and so is a directory; the messages differ, so a refusal for the wrong
    // reason fails.
    const Existing existing[] = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "mine"; }, false, 2, "--force", false},
        {"a file, forced", [](const fs::path& p) { std::ofstream(p) << "mine"; }, true, 0, "", true},
        {"a link", [&](const fs::path& p) { fs::create_symlink(s / "victim", p); }, false, 2, "--force", false},
        {"a link, forced", [&](const fs::path& p) { fs::create_symlink(s / "victim", p); }, true, 2, "regular file",
         false},
        {"a dangling link, forced", [&](const fs::path& p) { fs::create_symlink(s / "nothing", p); }, true, 2,
         "regular file", false},
        {"a directory, forced", [](const fs::path& p) { fs::create_directory(p); }, true, 2, "directory", false},
    };
    int n = 0;
    for (const Case& o : options) {
        for (const Existing& e : existing) {
            const fs::path target = s / ("t" + std::to_string(++n));
            e.make(target);
            const std::string args =
                std::string(o.run) + " " + o.option + " '" + target.string() + "'" + (e.force ? " --force" : "");
            const Result r = run_in(s.path(), args);
            EXPECT_EQ(r.exit_code, e.exit_code) << args << ": " << r.out;
            EXPECT_TRUE(has(r.out, e.says)) << args << ": " << r.out;
            // A successful run may print what it likes; a refused one gets exactly one line.
            if (e.exit_code != 0) {
                EXPECT_EQ(line_count(r.out), 1u) << args << ": " << r.out;
            }
            if (e.replaced) {
                // The status is that of the name itself, so a link to a regular file would not
                // pass for a replaced file.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << args;
                EXPECT_NE(file_bytes(target), "mine") << args;
            } else if (fs::is_regular_file(fs::symlink_status(target))) {
                // Reached by the unforced plain file. The links are answered for by the victim's
                // content after the loops.
                EXPECT_EQ(file_bytes(target), "mine") << args;
            }
        }
    }
    EXPECT_EQ(file_bytes(s / "victim"), "precious");
    for (const std::string& e : entries(s.path())) EXPECT_NE(e[0], '.') << "a temporary file left: " << e;

    // A FIFO is written into, never removed, with or without --force.
    for (const char* force : {"", " --force"}) {
        // Made anew for each round, so the second run does not depend on the first having kept it.
        const fs::path fifo = s / "fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // cat runs in the background because a FIFO needs both ends open at once; the final wait
        // lets it finish copying before `got` is read.
        const Result r =
            run_command("cat '" + fifo.string() + "' > '" + (s / "got").string() +
                        "' & '" STARWRITER_BINARY "' --export-module '" + fifo.string() + "'" + force + "; wait");
        EXPECT_TRUE(fs::is_fifo(fifo)) << r.out;
        // A module's signature comes after the title (20 bytes), 31 sample headers of 30 bytes
        // (930), two single bytes and 128 bytes of order table: 20 + 930 + 2 + 128 = 1080.
        EXPECT_EQ(file_bytes(s / "got").substr(1080, 4), "M.K.") << r.out;
    }
}

TEST(Outputs, PlantedLinksInADumpDirectoryAreNeverWrittenThrough) {
    ScratchDir s;
    const fs::path dumps = s / "dumps";
    fs::create_directory(dumps);
    std::ofstream(s / "victim") << "precious";
    // The names of the temporary files as they used to be, and final names, all as links.
    for (const char* name : {".000001.part", ".000002.part", ".000003.part", "000001.txt", "000002.png"})
        fs::create_symlink(s / "victim", dumps / name);
    // No --force here: in a dump directory the links at the final names are expected to give way
    // to new files, while their target stays as it was.
    const Result r = run_in(s.path(), "--headless --keys 'n n @3 esc' --dump-frames dumps");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(file_bytes(s / "victim"), "precious");
    // Checks the name without following it. A link left in place would lead to a regular file too
    // and pass an ordinary test.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumps / "000001.txt")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumps / "000002.png")));
    EXPECT_EQ(testing_support::read_indexed_png((dumps / "000002.png").string()).width, 720);
    EXPECT_EQ(screen_text(dumps / "000001.txt").size(), 2000u);
}

TEST(Outputs, ARunEndedBySignalLeavesNoOutputUnderItsName) {
    ScratchDir s;
    // A run that would go on for hours, writing audio, a trace and dumps.
    const Result r = run_command("cd '" + s.path().string() +
                                 "' && ('" STARWRITER_BINARY
                                 "' --headless --keys 'y y 3 2 9 @100000000 esc' --wav a.wav --trace t.txt"
                                 " --dump-frames d & p=$!; sleep 1; kill -TERM $p; wait $p; echo exit=$?)");
    // The shell reports a process ended by a signal as 128 plus its number; SIGTERM is 15, hence
    // 143. An ordinary exit after catching the signal would give another number unless it chose
    // the same one.
    EXPECT_TRUE(has(r.out, "exit=143")) << r.out;
    // Neither a.wav, t.txt nor the module file may remain, under a final or a temporary name.
    // Frames already finished may stay in d.
    EXPECT_EQ(entries(s.path()), std::vector<std::string>{"d"}) << "left: " << joined(entries(s.path()));
    for (const std::string& e : entries(s / "d")) EXPECT_NE(e[0], '.') << "a temporary file left: " << e;
}

TEST(Outputs, StandardOutputTakesTheWavAndTheModule) {
    ScratchDir s;
    const std::string args = "--headless --keys 'y y 3 2 9 @30 esc'";
    // The same run into a named file is the yardstick for both forms of standard output.
    ASSERT_EQ(run_in(s.path(), args + " --wav file.wav").exit_code, 0);
    const std::string file = file_bytes(s / "file.wav");
    ASSERT_GT(file.size(), 44u);

    // Redirected to a file, the header is finished as in a file of its own.
    Result r = run_in(s.path(), args + " --wav -", "", " > redirected.wav");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(file_bytes(s / "redirected.wav"), file);

    // Through a pipe the sizes cannot be known in the header: the streaming form.
    r = run_in(s.path(), args + " --wav - | cat > piped.wav");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string piped = file_bytes(s / "piped.wav");
    // Fatal on a mismatch, because the substr calls below rely on the length. The exit code above
    // is that of cat, the last command of the pipeline, so these bytes are what shows the
    // program's success.
    ASSERT_EQ(piped.size(), file.size());
    // Offsets 4 and 40 hold the RIFF and data sizes in the 44-byte header. A pipe cannot be
    // rewound to fill them in, so both stay at the largest value; the 32 bytes between them and
    // the samples must match the file's.
    EXPECT_EQ(piped.substr(4, 4), std::string(4, '\xFF'));
    EXPECT_EQ(piped.substr(40, 4), std::string(4, '\xFF'));
    EXPECT_EQ(piped.substr(44), file.substr(44));
    EXPECT_EQ(piped.substr(8, 32), file.substr(8, 32));

    r = run_in(s.path(), "--export-module -", "", " > module.mod");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(run_in(s.path(), "--export-module tune.mod").exit_code, 0);
    EXPECT_EQ(file_bytes(s / "module.mod"), file_bytes(s / "tune.mod"));
    // The complete list, so a forgotten temporary or module file fails as surely as a missing
    // output.
    EXPECT_EQ(entries(s.path()),
              (std::vector<std::string>{"file.wav", "module.mod", "piped.wav", "redirected.wav", "tune.mod"}));
}

// --- The WAV header ------------------------------------------------------------------------

namespace {

// Reads a little-endian number from its highest byte down: for the bytes 2C 01 it holds 1 first,
// then 1 * 256 + 44 = 300. The cast matters, as a signed char of 80 or more would fill the upper
// bits with ones. The caller sees to it that the bytes exist.
std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// A strict reader: the chunks in order, every size checked against the file.
struct Wav {
    std::string form;  // RIFF or RF64
    std::vector<std::string> chunks;
    std::uint32_t rate = 0;
    std::string samples;
    // Empty means the file passed. A later fault overwrites an earlier one, so it names the last
    // one found.
    std::string fault;
};

Wav read_wav(const std::string& b) {
    Wav w;
    // The comma expression sets the fault and then returns w itself.
    if (b.size() < 12) return w.fault = "short", w;
    w.form = b.substr(0, 4);
    // In RF64 this field is only a marker, and the ds64 chunk supplies the real size below.
    std::uint64_t riff = le(b, 4, 4);
    std::uint64_t data_size = 0;
    if (b.substr(8, 4) != "WAVE") return w.fault = "not WAVE", w;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        std::uint64_t size = le(b, at + 4, 4);
        w.chunks.push_back(id);
        // ds64 holds three 64-bit numbers: file size, data size and sample count. With one channel
        // of 8 bits a sample is one byte, so the last two must agree.
        if (id == "ds64") {
            riff = le(b, at + 8, 8);
            data_size = le(b, at + 16, 8);
            if (le(b, at + 24, 8) != data_size) w.fault = "sample count";
        }
        if (id == "fmt ") {
            // Requires PCM, one channel, one byte per frame and 8 bits. The byte rate must then
            // equal the sample rate.
            if (size != 16 || le(b, at + 8, 2) != 1 || le(b, at + 10, 2) != 1 || le(b, at + 20, 2) != 1 ||
                le(b, at + 22, 2) != 8 || le(b, at + 12, 4) != le(b, at + 16, 4))
                w.fault = "fmt";
            w.rate = static_cast<std::uint32_t>(le(b, at + 12, 4));
        }
        if (id == "data") {
            if (w.form == "RF64") {
                // The 32-bit field must hold the marker, and the real size comes from ds64, which
                // therefore has to stand before the data.
                if (size != 0xFFFFFFFF) w.fault = "RF64 data size";
                size = data_size;
            }
            // substr stops at the end of the file without complaint, so the length is compared
            // afterwards to catch a size that claims too much.
            w.samples = b.substr(at + 8, static_cast<std::size_t>(size));
            if (w.samples.size() != size) w.fault = "data past the end";
        }
        // Chunks are padded to an even length, and the padding is not part of their size: 999
        // samples move on by 8 + 999 + 1.
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    if (w.form == "RF64" && le(b, 4, 4) != 0xFFFFFFFF) w.fault = "RF64 size";
    // The size leaves out its own 8 leading bytes. For 999 samples the file has 44 + 999 + 1 =
    // 1044 bytes and the field must say 1036.
    if (riff != b.size() - 8)
        w.fault = "RIFF size " + std::to_string(riff) + " in a file of " + std::to_string(b.size());
    // Also catches a missing padding byte, since `at` then ends up one past the file.
    if (at != b.size()) w.fault = "trailing bytes";
    return w;
}

}  // namespace

TEST(WavFile, PlainUnderTheLimitRf64PastItAndAClearStopWithoutRoom) {
    ScratchDir s;
    struct Case {
        const char* what;
        bool room;  // may pass the limit
        std::size_t samples;
        const char* form;  // "" for a stop
        std::vector<std::string> chunks;
        std::size_t header;
    };
    const std::vector<std::string> plain = {"fmt ", "data"};
    // The limit itself still counts as plain: 1000 passes, 1001 does not. Room costs 36 bytes, a
    // chunk header of 8 and a ds64 body of 28, so the header grows from 44 to 80. Kept but
    // unneeded, that room is a JUNK chunk, which readers skip.
    const Case cases[] = {
        {"plain", false, 999, "RIFF", plain, 44},
        {"plain at the limit", false, 1000, "RIFF", plain, 44},
        {"room kept, under the limit", true, 1000, "RIFF", {"JUNK", "fmt ", "data"}, 80},
        {"room kept, past the limit", true, 1001, "RF64", {"ds64", "fmt ", "data"}, 80},
        {"no room, past the limit", false, 1001, "", {}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = s / ("w" + std::to_string(++n) + ".wav");
        host::WavOptions o;
        o.may_pass_riff_limit = c.room;
        // Lowers the limit from gigabytes to 1000 bytes, so both sides of it are reached with tiny
        // files.
        o.riff_data_limit = 1000;
        std::string expected;
        // The pattern repeats only after 256 samples, so a piece of 37 that was lost, doubled or
        // swapped changes the result.
        for (std::size_t i = 0; i < c.samples; ++i) expected += static_cast<char>(i * 7);
        {
            host::WavWriter w(path.string(), 0, o);
            w.set_rate(11025);
            // In pieces of various sizes, as the retraces deliver them.
            for (std::size_t at = 0; at < c.samples; at += 37) {
                // 999 samples are exactly 27 pieces; 1000 and 1001 end in a short piece of 1 and
                // 2.
                const std::size_t k = std::min<std::size_t>(37, c.samples - at);
                w.write(reinterpret_cast<const std::uint8_t*>(expected.data() + at), k);
            }
            if (*c.form == '\0') {
                try {
                    // Only finish stands inside the try: the writes before it have to accept the
                    // samples, and an exception from one of them fails the test.
                    w.finish();
                    ADD_FAILURE() << "no stop";
                } catch (const host::HostError& e) {
                    EXPECT_TRUE(has(e.what(), "4 GiB")) << e.what();
                }
                // The writer is still alive here, so the clean-up must have happened by the time
                // finish throws. The n - 1 entries are the files of the earlier cases.
                EXPECT_EQ(entries(s.path()).size(), static_cast<std::size_t>(n - 1)) << "nothing left of it";
                continue;
            }
            EXPECT_FALSE(fs::exists(path)) << "not under its name before it is finished";
            w.finish();
        }
        const std::string bytes = file_bytes(path);
        const Wav w = read_wav(bytes);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.form, c.form);
        EXPECT_EQ(w.chunks, c.chunks);
        EXPECT_EQ(w.rate, 11025u);
        EXPECT_EQ(w.samples, expected);
        EXPECT_EQ(bytes.size(), c.header + c.samples + (c.samples & 1));
    }
}

TEST(WavFile, RoomForRf64WhereTheRunMayPassTheLimit) {
    struct Case {
        std::uint32_t planned_frames;
        bool room;
    };
    // By the figure given for the third case, a frame is about 285 bytes: 6000 frames make some
    // 1.7 MB, far below the limit, and 20'000'000 make 5.7 GB, above 4 GiB. For the longest script
    // the product needs more than 32 bits; wrapped, it could look small and give no room.
    const Case cases[] = {
        {0, true},            // a window run without a script: no end in sight
        {6000, false},        // a show of a minute and a half
        {20'000'000, true},   // three days of show, 5.7 GB at the fastest rate
        {0xFFFFFFFFu, true},  // the longest script; no overflow on the way
    };
    for (const Case& c : cases) {
        host::Options options;
        EXPECT_EQ(host::wav_options(options, c.planned_frames).may_pass_riff_limit, c.room) << c.planned_frames;
    }
}

TEST(WavFile, AShowOfKnownLengthWritesThePlainForm) {
    ScratchDir s;
    // The same rule seen through the whole program: a script with an end gets the header without
    // spare room.
    const Result r = run_in(s.path(), show_keys + " --wav a.wav");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const Wav w = read_wav(file_bytes(s / "a.wav"));
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.form, "RIFF");
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"fmt ", "data"}));
    EXPECT_EQ(w.rate, 19886u);
}

TEST(PngFile, AScreenshotIsANewFileWrittenWholeOrNotAtAll) {
    ScratchDir s;
    const std::vector<host::Rgb> palette = {{0, 0, 0}, {255, 255, 85}};
    const std::uint8_t pixels[6] = {0, 1, 0, 1, 1, 0};
    std::ofstream(s / "taken.png") << "mine";
    struct Case {
        std::string path;
        const char* says;  // "" for success
    };
    // An existing regular file is refused, while /dev/full, which exists too, must get as far as
    // the write and fail there.
    const Case cases[] = {
        {(s / "new.png").string(), ""},
        {(s / "taken.png").string(), "exists"},
        {"/dev/full", "No space left on device"},
        {(s / "missing" / "x.png").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            host::write_indexed_png(c.path, 3, 2, pixels, palette);
            // Reached only if nothing was thrown, so a case that expected an error fails here.
            EXPECT_STREQ(c.says, "");
            const host::ScreenPicture img = testing_support::read_indexed_png(c.path);
            EXPECT_EQ(img.pixels, std::vector<std::uint8_t>(pixels, pixels + 6));
            EXPECT_EQ(img.palette, palette);
        } catch (const host::HostError& e) {
            // The first half is needed because has() finds an empty string in any message; without
            // it an unexpected error in the success case would pass.
            EXPECT_TRUE(*c.says != '\0' && has(e.what(), c.says)) << e.what();
            EXPECT_TRUE(has(e.what(), c.path)) << e.what();
        }
    }
    EXPECT_EQ(file_bytes(s / "taken.png"), "mine");
    // Nothing but the new picture was added: the failed attempts leave no temporary file either.
    EXPECT_EQ(entries(s.path()), (std::vector<std::string>{"new.png", "taken.png"}));
}

TEST(Outputs, TheWindowReportsAFailedOutputInOneLine) {
    if (run_command("command -v Xvfb").exit_code != 0) GTEST_SKIP() << "needs Xvfb (Debian: xvfb)";
    ScratchDir s;
    for (const char* output : {"--wav /dev/full", "--trace /dev/full"}) {
        SCOPED_TRACE(output);
        // The second round waits for this file to fill. A leftover from the first would make it
        // use the number of a display that is already gone.
        fs::remove(s / "display");
        // Xvfb picks a free display number itself and writes it to descriptor 3, here the file
        // `display`; the loop waits up to 100 times 0.1 s for it. The dummy audio driver removes
        // the need for a sound device.
        const Result r = run_command(
            "cd '" + s.path().string() +
            "' && { Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>display >/dev/null 2>&1 & x=$!;"
            " for i in $(seq 100); do [ -s display ] && break; sleep 0.1; done;"
            " DISPLAY=:$(cat display) SDL_AUDIODRIVER=dummy " +
            "'" STARWRITER_BINARY "' --keys 'n y 1 9 @30 esc' " + output + "; echo exit=$?; kill $x; wait $x; } 2>&1");
        EXPECT_TRUE(has(r.out, "exit=2")) << r.out;
        EXPECT_TRUE(has(r.out, "cannot write /dev/full: No space left on device")) << r.out;
        // Counts the program's own message prefix instead of lines, because the output also holds
        // the exit= line and possibly words from other programs.
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = r.out.find("starwriter:", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << r.out;
    }
}
