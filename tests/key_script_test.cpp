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
        {"n n @0 esc", "'@0'"},       {"n n @ esc", "'@'"},        {"n n @x esc", "'@x'"},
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
