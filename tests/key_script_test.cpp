// SPDX-License-Identifier: GPL-2.0-or-later
// Key scripts: what each token means, and the malformed ones rejected with the token named.
#include <gtest/gtest.h>

#include "host/errors.h"
#include "host/key_script.h"

using namespace host;

TEST(KeyScript, DialogueKeysThenPortBytesByPass) {
    const KeyScript s = parse_key_script("y N 3 enter esc space tab f1 @5 esc @5 a 0x9e @700 0x01");
    ASSERT_EQ(s.dialogue.size(), 8u);
    const std::uint8_t chars[] = {'y', 'N', '3', 13, 27, ' ', 9, 0};
    const std::uint8_t scans[] = {0x15, 0x31, 0x04, 0x1C, 0x01, 0x39, 0x0F, 0x3B};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s.dialogue[i].character, chars[i]) << i;
        EXPECT_EQ(s.dialogue[i].scan, scans[i]) << i;
    }
    // esc is a press in its pass and a release in the next.
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> expect = {
        {5, 0x01}, {5, 0x1E}, {5, 0x9E}, {6, 0x81}, {700, 0x01}};
    ASSERT_EQ(s.port.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(s.port[i].pass, expect[i].first) << i;
        EXPECT_EQ(s.port[i].byte, expect[i].second) << i;
    }
    EXPECT_TRUE(s.presses_esc);
    EXPECT_FALSE(parse_key_script("n n @10 a").presses_esc);
    EXPECT_TRUE(parse_key_script("  \n").dialogue.empty());
}

TEST(KeyScript, MalformedScriptsNameTheToken) {
    struct Case {
        const char* script;
        const char* token;
    };
    const Case cases[] = {
        {"n n @0 esc", "'@0'"},       {"n n @ esc", "'@'"},          {"n n @x esc", "'@x'"},
        {"n n @10 esc @9 a", "'@9'"}, {"n bogus @1 esc", "'bogus'"}, {"n n @1 0x123", "'0x123'"},
        {"n n @1 0xZZ", "'0xZZ'"},    {"n n @1 é", "'é'"},
    };
    for (const Case& c : cases) {
        try {
            parse_key_script(c.script);
            ADD_FAILURE() << "accepted " << c.script;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.token), std::string::npos) << e.what();
        }
    }
}

TEST(KeyScript, PlannedFramesCountBurstsAndFramesNear2To32) {
    struct Case {
        const char* script;
        std::uint64_t esc_pass;
        std::uint64_t planned;
    };
    const Case cases[] = {
        {"n n @600 esc", 600, 2 + 600 + 63 + 120},
        // Bytes due together arrive one a pass: the Esc after sixteen of them in pass 21.
        {"n n @5 a a a a a a a a a a a a a a a a esc", 21, 2 + 21 + 63 + 120},
        {"y y 3 2 9 @10 a @12 esc", 12, 5 + 12 + 63 + 120},
        {"n n @4294967295 esc", 4294967295u, 2 + 4294967295ull + 63 + 120},
        {"n n @4294967290 a a a a a a a a a a esc", 4294967300ull, 2 + 4294967300ull + 63 + 120},
        {"n n @100 a", 0, 0},
    };
    for (const Case& c : cases) {
        const KeyScript s = parse_key_script(c.script);
        EXPECT_EQ(s.esc_pass, c.esc_pass) << c.script;
        EXPECT_EQ(s.planned_frames(), c.planned) << c.script;
    }
    // The release of an Esc in the last pass there is comes after it, not in pass 0.
    const KeyScript last = parse_key_script("n n @4294967295 esc");
    ASSERT_EQ(last.port.size(), 2u);
    EXPECT_EQ(last.port[1].pass, 4294967296ull);
    try {
        parse_key_script("n n @4294967296 esc");
        ADD_FAILURE() << "accepted a frame number past 2^32 - 1";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("4294967295"), std::string::npos) << e.what();
    }
}
