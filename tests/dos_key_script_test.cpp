// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS test build's compiled-in key scripts must mean what the same script means to the
// native host's --keys: the same dialogue keys and the same keyboard-port bytes at the same
// passes, and the same scripts refused.
#include <gtest/gtest.h>

#include <string>

#include "dos/key_script.h"
#include "host/errors.h"
#include "host/key_script.h"

namespace {

// Built at compile time, as the DOS build does.
constexpr dos::KeyScript compiled = dos::parse_key_script("y y 3 2 9 @2000 esc");
static_assert(compiled.error == nullptr && compiled.dialogue_count == 5 && compiled.port_count == 2);

TEST(DosKeyScript, MeansWhatTheNativeScriptMeans) {
    const char* const scripts[] = {
        "n n @600 esc",
        "y n @2000 esc",
        "y y 3 2 9 @2000 esc",
        "Y N",
        "enter space tab f1 f10 up escape ! A ~ ? \\\\",
        "n n @5 0x1c esc 0X9C @5 x @7 esc",  // several bytes in one pass, a release after
        "n n @3 esc @3 0x01",                // Esc's release lands after the pass's bytes
        "  n\tn\n@1   esc  ",
        "",
        // refused
        "n n @0 esc",
        "n n @ esc",
        "n n @5 @4 esc",
        "n n @5x esc",
        "nn",
        "n n @5 0x100",
        "n n @5 0xg1",
        "n n @5 0x",
        "\x01",
    };
    for (const char* text : scripts) {
        SCOPED_TRACE(std::string("script \"") + text + "\"");
        const dos::KeyScript got = dos::parse_key_script(text);
        host::KeyScript want;
        bool refused = false;
        try {
            want = host::parse_key_script(text);
        } catch (const host::HostError&) {
            refused = true;
        }
        EXPECT_EQ(got.error != nullptr, refused);
        if (refused || got.error != nullptr) continue;
        ASSERT_EQ(got.dialogue_count, want.dialogue.size());
        for (std::size_t i = 0; i < want.dialogue.size(); ++i) {
            EXPECT_EQ(got.dialogue[i].scan, want.dialogue[i].scan) << "dialogue key " << i;
            EXPECT_EQ(got.dialogue[i].character, want.dialogue[i].character) << "dialogue key " << i;
        }
        ASSERT_EQ(got.port_count, want.port.size());
        for (std::size_t i = 0; i < want.port.size(); ++i) {
            EXPECT_EQ(got.port[i].pass, want.port[i].pass) << "port byte " << i;
            EXPECT_EQ(got.port[i].byte, want.port[i].byte) << "port byte " << i;
        }
    }
}

}  // namespace
