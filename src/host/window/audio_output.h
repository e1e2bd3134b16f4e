// SPDX-License-Identifier: GPL-2.0-or-later
// The sound device as the window host drives it: the sound system started once, a device
// opened for the player's samples with a callback that the device runs on a thread of its
// own, paused and resumed, locked against that callback, and closed. In a run these are
// SDL's devices; a test puts in a device of its own, whose buffers are asked for at times
// the test sets and whose close takes as long as the test says.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

namespace host {

class AudioOutput {
public:
    // Starts the sound system; false and the reason when there is none.
    virtual bool start(std::string& why) = 0;
    // A device for 8-bit unsigned mono samples at `rate_hz`, taken in buffers of `samples`
    // (the device may convert them to its own format and buffer size), paused to begin with;
    // 0 and the reason when none opens.
    virtual std::uint32_t open(std::uint32_t rate_hz, std::uint16_t samples, SDL_AudioCallback callback, void* userdata,
                               std::string& why) = 0;
    // Once a pause returns, the callback does not run until the device is resumed.
    virtual void pause(std::uint32_t device, bool paused) = 0;
    virtual void lock(std::uint32_t device) = 0;
    virtual void unlock(std::uint32_t device) = 0;
    // Waits for the device's thread to wind down, which takes 60 ms and more with some drivers.
    virtual void close(std::uint32_t device) = 0;

protected:
    ~AudioOutput() = default;
};

// SDL's audio devices (SDL converts the samples to what the device takes).
class SdlAudio final : public AudioOutput {
public:
    bool start(std::string& why) override;
    std::uint32_t open(std::uint32_t rate_hz, std::uint16_t samples, SDL_AudioCallback callback, void* userdata,
                       std::string& why) override;
    void pause(std::uint32_t device, bool paused) override;
    void lock(std::uint32_t device) override;
    void unlock(std::uint32_t device) override;
    void close(std::uint32_t device) override;
};

}  // namespace host
