// SPDX-License-Identifier: GPL-2.0-or-later
// The host's DOS open and read, through which the player loads the module the intro wrote:
// only this program's own, completely written file is read, from its start; anything else
// is a DOS error the player can name. What the program writes to handle 2 reaches stderr.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/dos_files.h"
#include "recording_host.h"

using namespace testing_support;

namespace {

std::string read_all(host::DosFiles& files, int handle) {
    std::string got;
    std::uint8_t chunk[3];
    int n = 0;
    while ((n = files.read(handle, chunk, sizeof chunk)) > 0) got.append(chunk, chunk + n);
    EXPECT_EQ(n, 0) << "a read past the end returns 0 bytes";
    return got;
}

}  // namespace

TEST(DosOpen, ReadsOnlyTheFileThisProgramWrote) {
    struct Case {
        const char* what;
        void (*setup)(host::DosFiles&);
        int result;  // the open's error, or 0 for a handle
    };
    const auto write_ours = [](host::DosFiles& f) {
        const int h = f.create("fnt3.tmp");
        const std::uint8_t ours[] = {'O', 'U', 'R', 'S', '!'};
        f.write(h, ours, sizeof ours);
        f.close(h);
    };
    const Case cases[] = {
        {"written and closed", write_ours, 0},
        {"never created here", [](host::DosFiles&) {}, -machine::dos_file_not_found},
        {"someone else's file under the name", [](host::DosFiles&) { std::ofstream("fnt3.tmp") << "THEIRS"; },
         -machine::dos_file_not_found},
        {"still open for writing",
         [](host::DosFiles& f) {
             const int h = f.create("fnt3.tmp");
             const std::uint8_t b[] = {1, 2};
             f.write(h, b, 2);
         },
         -machine::dos_access_denied},
        {"deleted after writing",
         [](host::DosFiles& f) {
             const int h = f.create("fnt3.tmp");
             f.close(h);
             f.remove("fnt3.tmp");
         },
         -machine::dos_file_not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InScratchDir dir;
        host::DosFiles files;
        c.setup(files);
        const int handle = files.open("fnt3.tmp");
        if (c.result != 0) {
            EXPECT_EQ(handle, c.result);
            continue;
        }
        ASSERT_GE(handle, 5) << "handles 0 to 4 are DOS's standard devices";
        EXPECT_EQ(read_all(files, handle), "OURS!");
        files.close(handle);
        std::uint8_t b;
        EXPECT_EQ(files.read(handle, &b, 1), -machine::dos_invalid_handle) << "a closed handle reads nothing";
        // A second open reads it again from the start, and the intro can still delete it.
        const int again = files.open("fnt3.tmp");
        EXPECT_EQ(read_all(files, again), "OURS!");
        files.close(again);
        files.remove("fnt3.tmp");
        EXPECT_FALSE(fs::exists(fs::symlink_status("fnt3.tmp")));
    }
}

TEST(DosOpen, HandleTwoIsStandardError) {
    host::DosFiles files;
    const std::string line = "starwriter: cannot load music from fnt3.tmp: file not found\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(files.write(machine::dos_stderr, reinterpret_cast<const std::uint8_t*>(line.data()),
                          static_cast<std::uint16_t>(line.size())),
              line.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}
