// SPDX-License-Identifier: GPL-2.0-or-later
// The module player on libxmp: the DOS player's variables and calls on top, libxmp reading
// and mixing the module underneath, one song tick at a time. player_render plays the timer
// interrupt: it drains the current tick's samples and, when they run out, plays the next
// tick, updates the VU levels from the module's own pattern cells and sets each channel's
// share of the master volume: all channels at a row start, channels in a volume slide on
// every tick, as a DOS player recomputed a channel's volume only when its note volume
// changed.
//
// Threads: the intro calls set-up, load, start, stop and free from the main thread; the
// window's audio callback calls player_render. Every libxmp call happens under one mutex,
// so libxmp is never entered from two threads at once. Nothing here looks at the clock:
// what comes out depends only on the module, the variables and the render calls.
#include "sound/player.h"

#include "data/protracker.h"
#include "machine/pc.h"

#include <xmp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace sound {

namespace {

constexpr int channels = 4;
constexpr std::uint16_t full_volume = 64;
constexpr std::uint16_t vu_decay = 2;
constexpr std::uint8_t silence = 0x80;
constexpr std::uint16_t pc_speaker = 4;

using Levels = std::array<std::uint16_t, channels>;

// Where the pattern cells and instrument volumes lie in the module file: the 31-instrument
// layout, or the older 15-instrument one.
struct ModuleLayout {
    std::size_t instruments = 0;  // 0: not a 4-channel module; the VU levels stay put
    std::size_t order_list = 0;
    std::size_t patterns = 0;
};

using protracker::pattern_size;
using protracker::row_size;
using protracker::title_size;
constexpr std::size_t record_size = protracker::instrument_record_size;
constexpr std::size_t record_volume = protracker::record_volume_offset;

ModuleLayout layout_of(const std::vector<std::uint8_t>& file, const xmp_module& mod) {
    if (mod.chn != channels) return {};
    using namespace protracker;
    if (file.size() >= header_size) {
        const char* sig = reinterpret_cast<const char*>(file.data() + signature_offset);
        for (const char* known : {"M.K.", "M!K!", "FLT4", "4CHN"})
            if (std::memcmp(sig, known, 4) == 0) return {instruments, order_offset, header_size};
    }
    if (mod.ins == old_instruments && file.size() >= old_header_size)
        return {old_instruments, old_order_offset, old_header_size};
    return {};
}

// A tick's samples after the master volume and the device have shaped them.
struct Tick {
    std::vector<std::uint8_t> samples;
    std::size_t next = 0;
    bool drained() const { return next >= samples.size(); }
};

// VU levels waiting for their tick's first sample to leave the audio device.
class LevelQueue {
public:
    void clear() { head_ = count_ = 0; }
    void push(std::uint64_t position, const Levels& levels) {
        if (count_ == entries_.size()) publish_front();  // far behind: let the oldest out
        entries_[(head_ + count_) % entries_.size()] = {position, levels};
        ++count_;
    }
    // Publishes every entry whose first sample is at least `delay` samples behind `rendered`.
    void publish(std::uint64_t rendered, std::uint64_t delay) {
        while (count_ > 0 && entries_[head_].position + delay <= rendered) publish_front();
    }

private:
    struct Entry {
        std::uint64_t position;
        Levels levels;
    };
    void publish_front() {
        const Entry& e = entries_[head_];
        for (int c = 0; c < channels; ++c)
            vu_level[static_cast<std::size_t>(c)] = e.levels[static_cast<std::size_t>(c)];
        head_ = (head_ + 1) % entries_.size();
        --count_;
    }
    std::array<Entry, 256> entries_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct Player {
    std::mutex lock;  // held around every libxmp call and every render
    xmp_context xmp = nullptr;
    bool loaded = false;
    bool started = false;            // libxmp's player runs (xmp_start_player to xmp_end_player)
    std::vector<std::uint8_t> file;  // the loaded module's bytes, for the pattern cells
    ModuleLayout layout;

    std::uint16_t device = 0;    // latched by player_setup_device
    std::uint16_t divisor = 75;  // latched by player_start
    // Each channel's master volume as last recomputed; the row being played, for knowing
    // whether the next tick starts a row and which channels slide their volume in it.
    Levels channel_master{};
    int frame = 0;      // the last tick's frame within its row (counts on through a delay)
    int row_ticks = 0;  // ticks the current row lasts: speed x (1 + pattern delay); 0 before the first
    std::array<bool, channels> sliding{};
    Levels levels{};
    Tick tick;
    std::uint64_t rendered = 0;  // samples rendered since the start
    LevelQueue queue;

    ~Player() {
        if (xmp != nullptr) xmp_free_context(xmp);
    }
};

Player player;
std::atomic<bool> playing{false};
std::atomic<std::uint32_t> playing_rate{0};
std::atomic<std::uint32_t> output_delay{0};
std::atomic<bool> host_publishes{false};

std::uint32_t rate_of(std::uint16_t divisor) {
    // The timer takes a divisor of 0 as 65536.
    const std::uint32_t d = divisor == 0 ? 65536u : divisor;
    return (timer_clock_hz + d / 2u) / d;
}

std::uint8_t byte_at(const std::vector<std::uint8_t>& file, std::size_t offset) {
    return offset < file.size() ? file[offset] : 0;
}

// The tick just played read row `row` of position `pos` at `speed`: instruments named in its
// cells set their channel's level to their volume, then set-volume effects set it to their
// parameter; everything else leaves the levels alone. Also notes how long the row lasts (a
// pattern delay EEx repeats it x more times) and which channels slide their volume in it.
void read_row(int pos, int row, int speed) {
    const ModuleLayout& lay = player.layout;
    player.row_ticks = speed;
    player.sliding = {};
    if (lay.instruments == 0 || pos < 0 || pos > 127 || row < 0 || row > 63) return;
    int delay = 0;
    const std::uint8_t pattern = byte_at(player.file, lay.order_list + static_cast<std::size_t>(pos));
    const std::size_t cells = lay.patterns + pattern * pattern_size + static_cast<std::size_t>(row) * row_size;
    for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t at = cells + c * 4;
        if (at + 4 > player.file.size()) return;
        const std::uint8_t b0 = player.file[at];
        const std::uint8_t b2 = player.file[at + 2];
        const std::uint8_t param = player.file[at + 3];
        const unsigned instrument = (b0 & 0xF0u) | (b2 >> 4u);
        if (instrument != 0 && instrument <= lay.instruments) {
            const std::uint8_t volume =
                byte_at(player.file, title_size + (instrument - 1) * record_size + record_volume);
            player.levels[c] = std::min<std::uint16_t>(volume, full_volume);
        }
        const unsigned effect = b2 & 0x0Fu;
        if (effect == 0x0C) player.levels[c] = std::min<std::uint16_t>(param, full_volume);
        // Volume slide, and the two effects that slide the volume beside a portamento or a
        // vibrato.
        player.sliding[c] = effect == 0x0A || effect == 0x05 || effect == 0x06;
        if (effect == 0x0E && (param >> 4) == 0x0E) delay = param & 0x0F;
    }
    player.row_ticks = speed * (1 + delay);
}

// Before a tick: the channels whose volume is recomputed in it take the master volume as it
// is now; the others keep the share they had. The channel volume is libxmp's 0..100 scale.
void apply_master_volume() {
    const bool row_start = player.row_ticks == 0 || player.frame + 1 >= player.row_ticks;
    const std::uint16_t master = std::min<std::uint16_t>(master_volume, full_volume);
    for (std::size_t c = 0; c < channels; ++c) {
        if (!row_start && !player.sliding[c]) continue;
        if (player.channel_master[c] == master) continue;
        player.channel_master[c] = master;
        xmp_channel_vol(player.xmp, static_cast<int>(c), master * 100 / full_volume);
    }
}

std::uint8_t shape(std::uint8_t mixed) {
    int s = mixed;
    if (player.device == pc_speaker) {
        // The speaker makes as many levels as the timer counts per sample.
        const int d = std::max<int>(player.divisor, 2);
        const int level = s * d / 256;
        s = level * 255 / (d - 1);
    }
    return static_cast<std::uint8_t>(s);
}

// Plays one song tick into player.tick and queues its VU levels. Lock held.
void play_tick() {
    player.tick.samples.clear();
    player.tick.next = 0;
    apply_master_volume();
    if (xmp_play_frame(player.xmp) != 0) return;
    xmp_frame_info info;
    xmp_get_frame_info(player.xmp, &info);

    for (auto& level : player.levels) level = level > vu_decay ? static_cast<std::uint16_t>(level - vu_decay) : 0;
    // Frame 0 is the tick that reads a row; a pattern delay goes on counting frames past
    // the speed instead of reading the row again.
    if (info.frame == 0) read_row(info.pos, info.row, info.speed);
    player.frame = info.frame;
    player.queue.push(player.rendered, player.levels);

    const auto* mixed = static_cast<const std::uint8_t*>(info.buffer);
    const std::size_t size = info.buffer_size > 0 ? static_cast<std::size_t>(info.buffer_size) : 0;
    player.tick.samples.resize(size);
    for (std::size_t i = 0; i < size; ++i) player.tick.samples[i] = shape(mixed[i]);
}

// Lock held.
void stop_locked() {
    playing = false;
    if (player.started) xmp_end_player(player.xmp);
    player.started = false;
    player.tick = {};
    player.queue.clear();
}

std::string load_error(int code) {
    switch (-code) {
        case XMP_ERROR_FORMAT: return "not a module format the player knows";
        case XMP_ERROR_LOAD: return "the module is damaged";
        case XMP_ERROR_DEPACK: return "the packed module cannot be unpacked";
        case XMP_ERROR_SYSTEM: return std::strerror(xmp_syserrno());
        default: return "the player failed (libxmp error " + std::to_string(-code) + ")";
    }
}

// The reason DOS gives for a failed open or read.
const char* dos_error(int code) {
    switch (code) {
        case machine::dos_file_not_found: return "file not found";
        case machine::dos_access_denied: return "access denied";
        case machine::dos_invalid_handle: return "invalid handle";
        default: return "DOS error";
    }
}

// One line on standard error, as a DOS program writes it: through handle 2.
void report(const std::string& what) {
    const std::string line = "starwriter: " + what + "\n";
    machine::file_write(machine::dos_stderr, reinterpret_cast<const std::uint8_t*>(line.data()),
                        static_cast<std::uint16_t>(line.size()));
}

bool fail_load(const char* name, const std::string& reason) {
    report(std::string("cannot load music from ") + name + ": " + reason);
    return false;
}

}  // namespace

void player_reset() {
    reset_player_variables();
    std::lock_guard guard(player.lock);
    player.device = 0;
}

void player_setup_device() {
    // Parallel-port DACs and the Sound Blaster all take the 8-bit mix as it is, whatever the
    // IRQ; only the speaker needs shaping, decided here once the menu has chosen.
    std::lock_guard guard(player.lock);
    player.device = device_number;
}

bool player_load_module(const char* name) {
    std::lock_guard guard(player.lock);
    stop_locked();
    if (player.loaded) xmp_release_module(player.xmp);
    player.loaded = false;
    player.file.clear();
    player.layout = {};

    // The file is read once, through DOS, and libxmp and the pattern cells both take these
    // bytes.
    const int handle = machine::file_open(name);
    if (handle < 0) return fail_load(name, dos_error(-handle));
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4096> chunk;
    int n = 0;
    while ((n = machine::file_read(handle, chunk.data(), static_cast<std::uint16_t>(chunk.size()))) > 0)
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    machine::file_close(handle);
    if (n < 0) return fail_load(name, dos_error(-n));

    if (player.xmp == nullptr) player.xmp = xmp_create_context();
    if (player.xmp == nullptr) return fail_load(name, "out of memory");
    const int result = xmp_load_module_from_memory(player.xmp, bytes.data(), static_cast<long>(bytes.size()));
    if (result != 0) return fail_load(name, load_error(result));

    // libxmp takes an "M.K." module whose byte 951 is not 0x7F (what ProTracker writes
    // there) for a Noisetracker one: it drops every Exx effect while loading, and plays on
    // at that byte's position after the last one. The effects are gone for good; the
    // restart is put back to position 0 here, in libxmp's own module record.
    xmp_module_info info;
    xmp_get_module_info(player.xmp, &info);
    info.mod->rst = 0;
    player.file = std::move(bytes);
    player.layout = layout_of(player.file, *info.mod);
    player.loaded = true;
    return true;
}

void player_start() {
    std::lock_guard guard(player.lock);
    stop_locked();
    if (!player.loaded) return;
    player.divisor = rate_divisor;
    const std::uint32_t rate = rate_of(player.divisor);
    const int result =
        xmp_start_player(player.xmp, static_cast<int>(rate), XMP_FORMAT_8BIT | XMP_FORMAT_UNSIGNED | XMP_FORMAT_MONO);
    if (result != 0) {
        report("cannot play music at " + std::to_string(rate) + " Hz: the mixer takes " +
               std::to_string(XMP_MIN_SRATE) + " to " + std::to_string(XMP_MAX_SRATE) + " Hz");
        return;
    }
    // Both take effect only on a running player. The nearest sample, unsmoothed, as a DOS
    // mixer of the time produced it; ProTracker's reading of the effects.
    xmp_set_player(player.xmp, XMP_PLAYER_INTERP, XMP_INTERP_NEAREST);
    xmp_set_player(player.xmp, XMP_PLAYER_MODE, XMP_MODE_PROTRACKER);
    player.started = true;
    player.channel_master.fill(full_volume);
    for (int c = 0; c < channels; ++c) xmp_channel_vol(player.xmp, c, 100);
    player.row_ticks = 0;
    player.frame = 0;
    player.sliding = {};
    player.levels = {};
    player.rendered = 0;
    for (auto& v : vu_level) v = 0;  // the song starts from silence
    playing_rate = rate;
    playing = true;
}

void player_stop() {
    std::lock_guard guard(player.lock);
    stop_locked();
}

void player_free_module() {
    std::lock_guard guard(player.lock);
    stop_locked();
    if (player.loaded) xmp_release_module(player.xmp);
    player.loaded = false;
    player.file.clear();
    player.file.shrink_to_fit();
    player.layout = {};
}

bool player_playing() { return playing; }

std::uint32_t player_rate_hz() { return playing ? playing_rate.load() : rate_of(rate_divisor); }

void player_set_output_delay(std::uint32_t samples) { output_delay = samples; }

void player_set_host_publishes(bool on) { host_publishes = on; }

void player_publish_heard(std::uint64_t queued) {
    std::lock_guard guard(player.lock);
    if (player.started) player.queue.publish(player.rendered, queued);
}

void player_render(std::uint8_t* out, std::size_t count) {
    std::lock_guard guard(player.lock);
    std::size_t done = 0;
    while (done < count && player.started) {
        if (player.tick.drained()) {
            play_tick();
            if (player.tick.drained()) break;  // libxmp gave nothing: fill with silence
        }
        const std::size_t n = std::min(count - done, player.tick.samples.size() - player.tick.next);
        std::memcpy(out + done, player.tick.samples.data() + player.tick.next, n);
        player.tick.next += n;
        done += n;
        player.rendered += n;
        if (!host_publishes) player.queue.publish(player.rendered, output_delay);
    }
    if (done < count) std::memset(out + done, silence, count - done);
}

}  // namespace sound
