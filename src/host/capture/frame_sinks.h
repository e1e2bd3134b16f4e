// Where each retrace's screen goes besides the window: numbered PNG dumps (and the raw text
// screen in text mode) and a one-line-per-retrace text trace. Shared by both hosts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/output_file.h"

namespace host {

// The VGA's blinking: the cursor toggles every 8 frames, blinking characters every 16.
inline bool cursor_phase_on(std::uint32_t frame) { return (frame / 8) % 2 == 0; }
inline bool blink_phase_on(std::uint32_t frame) { return (frame / 16) % 2 == 0; }

// The current screen as a picture of palette indices and its palette (8-bit components):
// mode 13h 320 x 200 through the DAC, text mode 720 x 400 in the 16 attribute colours.
struct ScreenPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::array<std::uint8_t, 3>> palette;
};
void capture_screen(std::uint32_t frame, ScreenPicture& out);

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
