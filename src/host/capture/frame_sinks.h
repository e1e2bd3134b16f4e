// SPDX-License-Identifier: GPL-2.0-or-later
// Where each retrace's screen goes besides the window: numbered PNG dumps (and the raw text
// screen in text mode) and a one-line-per-retrace text trace. Shared by both hosts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/output_file.h"
#include "host/screen/picture.h"

namespace host {

class FrameSinks {
public:
    explicit FrameSinks(const Options& options);  // throws HostError
    ~FrameSinks();
    FrameSinks(const FrameSinks&) = delete;
    FrameSinks& operator=(const FrameSinks&) = delete;

    // Frame numbers count retraces from program start, 1 first.
    void on_retrace(std::uint32_t frame);
    // After a normal end: the trace is put in place. Throws HostError.
    void finish();
    // After an error or an end at once: the unfinished trace is removed (the dumps written
    // so far are whole and stay).
    void abandon();

private:
    std::string dump_dir_;
    std::unique_ptr<OutputFile> trace_;
    ScreenPicture picture_;
};

}  // namespace host
