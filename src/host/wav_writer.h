// A WAV file of 8-bit unsigned mono PCM, written as the audio comes and finished on close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

class WavWriter {
public:
    // Throws HostError if the file cannot be created.
    WavWriter(const std::string& path, std::uint32_t rate_hz);
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    void write(const std::uint8_t* samples, std::size_t count);
    // Sets the mixing rate before the first sample (the rate menu comes after the file is opened).
    void set_rate(std::uint32_t rate_hz);
    // Writes the header's sizes and closes the file.
    void finish();
    std::uint64_t samples_written() const { return samples_; }

private:
    void write_header();
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint32_t rate_hz_ = 0;
    std::uint64_t samples_ = 0;
};

}  // namespace host
