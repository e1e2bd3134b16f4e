// SPDX-License-Identifier: GPL-2.0-or-later
// A WAV file of 8-bit unsigned mono PCM, written as the audio comes and finished on close.
// It appears under its name only once finished (see OutputFile). A file that may outgrow the
// 4 GiB that RIFF's 32-bit sizes can count starts with room for the larger header and becomes
// RF64 past that limit; one under it stays the plain 44-byte form that every reader knows.
// Written to a pipe, the header cannot be finished afterwards and says "unknown length".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/options.h"
#include "host/output_file.h"

namespace host {

struct WavOptions {
    Existing existing = Existing::replace_regular;
    // The audio may pass the RIFF limit: reserve the RF64 header's room from the start.
    bool may_pass_riff_limit = false;
    std::string label;  // starts the messages ("--wav")
    // The most data bytes a RIFF file's sizes can count (smaller only in tests).
    std::uint64_t riff_data_limit = 0xFFFFFFFFull - 73;
};

// The options of a --wav for a run of `planned_frames` retraces (0: not known).
WavOptions wav_options(const Options& options, std::uint64_t planned_frames);

class WavWriter {
public:
    // `path` "-" is standard output. Throws HostError if the file cannot be created.
    WavWriter(const std::string& path, std::uint32_t rate_hz, WavOptions options = {});
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();  // an unfinished file is removed

    // Never throws (the window calls it from its audio callback): a failure is kept for
    // throw_if_failed and finish, and nothing more is written.
    void write(const std::uint8_t* samples, std::size_t count);
    // Sets the mixing rate before the first sample (the rate menu comes after the file is opened).
    void set_rate(std::uint32_t rate_hz);
    // Throws HostError for a failure so far, after removing the file.
    void throw_if_failed();
    // Writes the header's sizes and puts the file in place. Throws HostError.
    void finish();
    // Removes the unfinished file (a run ended early).
    void abandon();

private:
    void write_header(bool final);

    OutputFile out_;
    WavOptions options_;
    std::uint32_t rate_hz_ = 0;
    bool header_written_ = false;
    std::uint64_t samples_ = 0;
    std::atomic<bool> too_long_{false};
    bool done_ = false;  // finished, abandoned or failed: nothing more to do or say
};

}  // namespace host
