// SPDX-License-Identifier: GPL-2.0-or-later
// RIFF WAVE (or RF64), PCM format 1, 1 channel, 8 bits.
#include "host/capture/wav_writer.h"

#include <array>
#include <vector>

#include "host/errors.h"

namespace host {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_id(std::uint8_t* p, const char* id) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(id[i]);
}

constexpr std::uint32_t unknown_size = 0xFFFFFFFF;  // a stream's sizes, and RF64's pointer to ds64
constexpr std::size_t plain_header = 44;
constexpr std::size_t reserved_header = 80;  // with a 36-byte chunk for RF64's sizes
constexpr std::size_t ds64_payload = 28;

}  // namespace

WavOptions wav_options(const Options& options, std::uint64_t planned_frames) {
    WavOptions o;
    o.existing = options.force ? Existing::replace_regular : Existing::refuse;
    o.label = "--wav";
    // The fastest mixing rate is under 20 kHz and a retrace a little over 1/70 s.
    const std::uint64_t most_samples = planned_frames * 20000 / 70 + 1;
    o.may_pass_riff_limit = planned_frames == 0 || most_samples > o.riff_data_limit;
    return o;
}

WavWriter::WavWriter(const std::string& path, std::uint32_t rate_hz, WavOptions options)
    : out_(path, options.existing, options.label), options_(std::move(options)), rate_hz_(rate_hz) {
    // A stream's header cannot be rewritten at the end, so it needs no room for RF64.
    if (!out_.seekable()) options_.may_pass_riff_limit = false;
}

WavWriter::~WavWriter() { out_.abandon(); }

void WavWriter::set_rate(std::uint32_t rate_hz) {
    if (!header_written_) rate_hz_ = rate_hz;
}

// The header of a plain file: RIFF, fmt, data. With the room reserved, a JUNK chunk between
// RIFF and fmt holds it, and past the limit that chunk becomes ds64 with the 64-bit sizes.
void WavWriter::write_header(bool final) {
    const bool reserved = options_.may_pass_riff_limit;
    const std::size_t size = reserved ? reserved_header : plain_header;
    const std::uint64_t data = samples_;
    const std::uint64_t riff = size - 8 + data + (data & 1);
    const bool sized = final || out_.seekable();  // a stream's sizes are unknown until the end
    const bool rf64 = sized && reserved && data > options_.riff_data_limit;

    std::vector<std::uint8_t> h(size, 0);
    std::uint8_t* p = h.data();
    put_id(p, rf64 ? "RF64" : "RIFF");
    put32(p + 4, !sized || rf64 ? unknown_size : static_cast<std::uint32_t>(riff));
    put_id(p + 8, "WAVE");
    p += 12;
    if (reserved) {
        put_id(p, rf64 ? "ds64" : "JUNK");
        put32(p + 4, ds64_payload);
        if (rf64) {
            put64(p + 8, riff);
            put64(p + 16, data);
            put64(p + 24, data);  // sample frames: one byte each
        }
        p += 8 + ds64_payload;
    }
    put_id(p, "fmt ");
    put32(p + 4, 16);
    p[8] = 1;   // PCM
    p[10] = 1;  // mono
    put32(p + 12, rate_hz_);
    put32(p + 16, rate_hz_);  // bytes a second: one byte a sample
    p[20] = 1;                // bytes a sample frame
    p[22] = 8;                // bits a sample
    put_id(p + 24, "data");
    put32(p + 28, !sized || rf64 ? unknown_size : static_cast<std::uint32_t>(data));

    if (!header_written_) out_.write(h.data(), h.size());
    else out_.write_at(0, h.data(), h.size());
    header_written_ = true;
}

void WavWriter::write(const std::uint8_t* samples, std::size_t count) {
    if (count == 0 || out_.failed() || too_long_.load(std::memory_order_relaxed)) return;
    if (!options_.may_pass_riff_limit && out_.seekable() && samples_ + count > options_.riff_data_limit) {
        too_long_.store(true, std::memory_order_release);
        return;
    }
    if (!header_written_) write_header(false);
    out_.write(samples, count);
    samples_ += count;
}

void WavWriter::throw_if_failed() {
    if (done_) return;
    if (too_long_.load(std::memory_order_acquire)) {
        done_ = true;
        out_.abandon();
        throw HostError((options_.label.empty() ? "" : options_.label + ": ") + out_.name() +
                        " would pass 4 GiB, the most a WAV file of this run can hold");
    }
    if (out_.failed()) done_ = true;
    out_.throw_if_failed();
}

void WavWriter::finish() {
    throw_if_failed();
    if (done_) return;
    done_ = true;
    if (samples_ & 1) {
        const std::uint8_t pad = 0x80;  // RIFF chunks are padded to even sizes
        out_.write(&pad, 1);
    }
    if (!header_written_ || out_.seekable()) write_header(true);
    out_.commit();
}

void WavWriter::abandon() {
    done_ = true;
    out_.abandon();
}

}  // namespace host
