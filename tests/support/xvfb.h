// SPDX-License-Identifier: GPL-2.0-or-later
// A virtual X server of a test's own, on a free display number that the server picks and
// reports (-displayfd), started through the test kit so that it dies with the test program.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testing_support {

class Xvfb {
public:
    // screen: WIDTHxHEIGHTxDEPTH of screen 0.
    explicit Xvfb(std::string screen = "1280x1024x24") : screen_(std::move(screen)) {}

    // False when Xvfb is missing or reports no display within ten seconds.
    bool start() {
        RunOptions o;
        o.err = Output::discard;
        o.time_limit = std::chrono::hours(1);
        try {
            server_ = std::make_unique<Process>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                         screen_, "-nolisten", "tcp", "-noreset"},
                                                o);
        } catch (const std::exception&) {
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string said;
        while (std::chrono::steady_clock::now() < until) {
            said = server_->output();
            if (said.find('\n') != std::string::npos || !server_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::size_t end = said.find('\n');
        if (end == std::string::npos || end == 0) return false;
        display_ = ":" + said.substr(0, end);
        return true;
    }
    ~Xvfb() {
        // Asked to end, so that it removes its socket and lock file.
        if (server_ && server_->running()) {
            server_->signal(SIGTERM);
            server_->wait_for(std::chrono::seconds(10));
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    std::string screen_;
    std::unique_ptr<Process> server_;
    std::string display_;
};

}  // namespace testing_support
