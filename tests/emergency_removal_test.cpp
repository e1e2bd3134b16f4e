// SPDX-License-Identifier: GPL-2.0-or-later
// A second signal while the program still acts on the first ends it from the signal handler,
// with no unwinding: what it had under temporary names (the outputs being written, the
// module file) must still go, since nothing else would ever remove them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program.h"

using namespace testing_support;

TEST(EmergencyRemoval, ASecondSignalLeavesNoTemporaryFileBehind) {
    struct Case {
        const char* what;
        const char* outputs;
        const char* started;            // a name that shows the outputs are being written
        std::vector<std::string> left;  // what may stay in the directory
    };
    const Case cases[] = {
        {"the audio and the trace", "--wav a.wav --trace t.txt", "partial", {}},
        {"the audio to standard output and the trace", "--wav - --trace t.txt", "partial", {}},
        {"a .y4m recording", "--record show.y4m --record-size 320x240", "partial", {}},
        {"a recording and the audio beside it", "--record show.y4m --record-size 320x240 --wav a.wav", "partial", {}},
        {"frame dumps", "--dump-frames d", "000100.png", {"d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        // Two different signals while the program is stopped: the first is noted, the second
        // finds it still waiting and ends the program from the handler (the same signal twice
        // would arrive as one; SIGINT is ignored in a background job). The run waits until a
        // temporary output is there.
        const Result r =
            run_command("cd '" + s.path().string() +
                        "' && ('" STARWRITER_BINARY "' --headless --keys 'y y 3 2 9 @100000000 esc' " + c.outputs +
                        " >/dev/null 2>&1 & p=$!;"
                        " for i in $(seq 100); do ls -A . d 2>/dev/null | grep -q '" +
                        c.started + "' && break; sleep 0.05; done; ls -A . d 2>/dev/null | grep -q '" + c.started +
                        "' && echo started;"
                        " kill -STOP $p; kill -TERM $p; kill -HUP $p; kill -CONT $p; wait $p; echo exit=$?)");
        EXPECT_NE(r.out.find("started"), std::string::npos) << "no temporary output appeared: " << r.out;
        const bool by_signal =
            r.out.find("exit=129") != std::string::npos || r.out.find("exit=143") != std::string::npos;
        EXPECT_TRUE(by_signal) << r.out;
        EXPECT_EQ(joined(entries(s.path())), joined(c.left));
        if (fs::is_directory(s / "d")) {
            for (const std::string& name : entries(s / "d"))
                EXPECT_NE(name.front(), '.') << "a half-written dump: " << name;
        }
    }
}
