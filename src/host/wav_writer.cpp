// RIFF WAVE, PCM format 1, 1 channel, 8 bits.
#include "host/wav_writer.h"

#include <array>

#include "host/errors.h"

namespace host {

namespace {
// Lowest byte first, as RIFF stores numbers, whatever the host's byte order: 44100 (0xAC44)
// becomes 44 AC 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t rate_hz) : path_(path), rate_hz_(rate_hz) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw HostError("cannot write " + path);
    // Takes up the first 44 bytes with sizes of zero, so that samples can follow at once; finish()
    // fills the sizes in.
    write_header();
}

WavWriter::~WavWriter() { finish(); }

void WavWriter::set_rate(std::uint32_t rate_hz) {
    rate_hz_ = rate_hz;
    // Once samples are in, the new rate reaches the file only through finish().
    if (file_ != nullptr && samples_ == 0) write_header();
}

void WavWriter::write_header() {
    // The RIFF size counts the pad byte, the data size does not: 5 samples give 36 + 6 = 42 and 5.
    const auto data_bytes = static_cast<std::uint32_t>(samples_ + (samples_ & 1));
    std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0,
                                   'd', 'a', 't', 'a', 0, 0, 0, 0};
    put32(&h[4], 36 + data_bytes);
    put32(&h[24], rate_hz_);
    put32(&h[28], rate_hz_);  // bytes a second: one byte a sample
    put32(&h[40], static_cast<std::uint32_t>(samples_));
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fseek(file_, 0, SEEK_END);
}

void WavWriter::write(const std::uint8_t* samples, std::size_t count) {
    if (file_ == nullptr || count == 0) return;
    std::fwrite(samples, 1, count, file_);
    samples_ += count;
}

void WavWriter::finish() {
    if (file_ == nullptr) return;
    if (samples_ & 1) std::fputc(0x80, file_);  // RIFF chunks are padded to even sizes
    write_header();
    // Closing flushes what stdio still buffers, so a full disk may show only here.
    if (std::fclose(file_) != 0) std::fprintf(stderr, "starwriter: cannot finish %s\n", path_.c_str());
    // Makes a later write() or finish() do nothing, so the destructor can follow an explicit
    // finish().
    file_ = nullptr;
}

}  // namespace host
