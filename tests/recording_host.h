// SPDX-License-Identifier: GPL-2.0-or-later
// The host double (host_double.h) set up to run the whole intro inside the test and record
// what crosses the machine's boundary: the DOS file calls in their order, with names, handles
// and bytes, and at every retrace the state a viewer and a listener depend on (video mode,
// interrupt mask, whether the player's timer is running, the player's settings). Keys come
// from a key script as on the headless host. The files are real, in the directory the test
// runs in, so that the player loads the module the intro wrote; what the intro itself
// deletes is what the test sees, since the recorder checks the disk before any clean-up of
// the host's own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/dos_files.h"
#include "host/headless/headless.h"
#include "host/key_script.h"
#include "host_double.h"
#include "machine/pc.h"
#include "shell/intro.h"
#include "sound/player.h"
#include "support/scratch.h"

namespace testing_support {

struct RetraceState {
    std::uint8_t video_mode = 0;
    std::uint8_t irq_mask = 0;
    bool player_playing = false;
    std::uint16_t device = 0, sb_irq = 0, rate_divisor = 0;
    std::uint32_t rate_hz = 0;
};

class RecordingHost final : public HostDouble {
public:
    // `keys` as for --keys; the intro may run for the retraces the script plans and no more.
    explicit RecordingHost(const std::string& keys) : script_(host::parse_key_script(keys)), keyboard_(script_) {
        on_retrace = [this] {
            if (retraces.size() >= script_.planned_frames())
                throw std::runtime_error("the intro ran past the " + std::to_string(script_.planned_frames()) +
                                         " retraces its key script plans");
            keyboard_.on_retrace();
            retraces.push_back({machine::pc.video_mode, machine::pc.irq_mask, sound::player_playing(),
                                sound::device_number, sound::sb_irq, sound::rate_divisor, sound::player_rate_hz()});
        };
        on_key_wait = [this] {
            machine::wait_retrace_start();
            if (!keyboard_.deliver_dialogue_key())
                throw std::runtime_error("the key script ran out while the intro waits for a key");
        };
    }

    std::vector<RetraceState> retraces;  // [0] is retrace 1

    const host::KeyScript& script() const { return script_; }

private:
    // The files are real, as the headless host keeps them.
    int create(const char* name) override { return files_.create(name); }
    int open(const char* name) override { return files_.open(name); }
    int read(int handle, std::uint8_t* data, std::uint16_t count) override { return files_.read(handle, data, count); }
    std::uint16_t write(int handle, const std::uint8_t* data, std::uint16_t count) override {
        return files_.write(handle, data, count);
    }
    void close(int handle) override { files_.close(handle); }
    void remove(const char* name) override { files_.remove(name); }

    host::KeyScript script_;
    host::ScriptedKeyboard keyboard_;
    host::DosFiles files_;  // its own clean-up runs only when the recorder goes
};

// Runs the intro from program start to its exit call on `h`, as the program's own start
// does (a fresh PC in text mode, every piece of intro state reset).
inline void run_intro(RecordingHost& h) {
    machine::pc = machine::Pc{};
    shell::reset_intro_state();
    machine::pc.host = &h;
    struct Detach {
        ~Detach() { machine::pc.host = nullptr; }
    } detach;
    shell::intro_main();
}

// The test runs inside a scratch directory of its own, and back where it was afterwards.
class InScratchDir {
public:
    InScratchDir() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    ~InScratchDir() {
        std::error_code ec;
        fs::current_path(previous_, ec);
    }
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
    const fs::path& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
    fs::path previous_;
};

}  // namespace testing_support
