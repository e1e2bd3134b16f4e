// The headless host.
#include "host/headless.h"

#include "host/errors.h"
#include "sound/player.h"

namespace host {

// Passes are counted only on retraces where the keyboard interrupt is masked, so pass 1 is the
// first such retrace and the dialogue's retrace waits do not use up script passes while it is
// unmasked.
void ScriptedKeyboard::on_retrace() {
    if (!machine::keyboard_irq_masked()) return;
    ++pass_;
    // Relies on the port bytes being sorted by pass. All bytes already due go out in this one
    // call, in script order.
    while (next_port_ < script_.port.size() && script_.port[next_port_].pass <= pass_)
        machine::keyboard_send(script_.port[next_port_++].byte);
}

bool ScriptedKeyboard::deliver_dialogue_key() {
    if (next_dialogue_ >= script_.dialogue.size()) return false;
    const KeyCode key = script_.dialogue[next_dialogue_++];
    machine::key_press(key.scan, key.character);
    machine::key_release(key.scan);
    return true;
}

HeadlessHost::HeadlessHost(const Options& options, KeyScript script)
    : options_(options), keyboard_(std::move(script)), sinks_(options) {}

void HeadlessHost::retrace() {
    // Counting first makes the first frame handed to the sinks number 1.
    ++frame_;
    keyboard_.on_retrace();
    render_audio();
    sinks_.on_retrace(frame_);
}

void HeadlessHost::render_audio() {
    if (!sound::player_playing()) {
        audio_retraces_ = 0;
        return;
    }
    const std::uint32_t rate = sound::player_rate_hz();
    if (!wav_ && options_.wav) wav_ = std::make_unique<WavWriter>(*options_.wav, rate);
    // The count is the difference of two running totals, so rounding in one retrace is made up in
    // later ones instead of adding up to drift.
    const std::uint64_t before = samples_after(audio_retraces_, rate);
    const std::uint64_t after = samples_after(++audio_retraces_, rate);
    audio_.resize(static_cast<std::size_t>(after - before));
    sound::player_render(audio_.data(), audio_.size());
    if (wav_) wav_->write(audio_.data(), audio_.size());
}

void HeadlessHost::wait_for_key() {
    // One retrace passes while the program waits; the key arrives with it.
    machine::wait_retrace_start();
    if (!keyboard_.deliver_dialogue_key())
        throw HostError("--keys: the script ran out of keys while the program waits for a key");
}

void HeadlessHost::finish() {
    sinks_.finish();
    // If the player never played, no writer exists yet; making one here still yields the requested
    // file, without samples.
    if (options_.wav && !wav_) wav_ = std::make_unique<WavWriter>(*options_.wav, sound::player_rate_hz());
    if (wav_) wav_->finish();
}

void HeadlessHost::abort() {
    // Created files go first, so they are removed even if finishing an output throws.
    files_.remove_created();
    finish();
}

}  // namespace host
