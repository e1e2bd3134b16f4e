// SPDX-License-Identifier: GPL-2.0-or-later
// The test build: the keyboard is a compiled-in key script, and each retrace appends one line
// to TRACE.TXT through the DOS file calls, in the format of the native host's --trace: the
// frame number from program start, the video mode, FNV-1a checksums of the screen (the
// 64,000 bytes at A000h, or the 4,000 bytes of text at B800h) and of the DAC (all 768 values
// read back from the card through port 3C7h), colours 56 and 51..55, the third channel's VU
// level and the master volume. With music the player mixes in lockstep with the retraces (the
// samples due by each retrace at the rate, counted from program start, as the native headless
// host renders them), and AUDIO.RAW gets what the native player's --wav holds: 8-bit unsigned
// mono at the rate.
//
// Built for timing instead (STARWRITER_DOS_TIMING), it writes no trace: TIMING.TXT then holds
// the passes of the show (the retraces with the keyboard line masked) and the BIOS clock
// ticks (18.2 Hz) from the first to the last, from which the frame rate follows.
#include "dos/dos.h"
#include "dos/key_script.h"
#include "machine/pc.h"
#include "sound/modplayer/modplayer.h"
#include "sound/player.h"

#include "key_script.inc"

namespace dos {

namespace {

constexpr char script_text[] = {STARWRITER_DOS_KEY_BYTES};
constexpr KeyScript script = parse_key_script(script_text);
static_assert(script.error == nullptr, "the compiled-in key script is not valid");

// The keyboard as the emulated PC models it: while its interrupt is masked the bytes wait
// in the keyboard's 16-byte buffer and each port read takes the oldest; with nothing new
// the port keeps returning the last byte.
struct Keyboard {
    std::uint8_t fifo[16]{};
    std::uint8_t head = 0;
    std::uint8_t count = 0;
    std::uint8_t last = 0;
    std::uint32_t pass = 0;
    std::size_t next_port = 0;
    std::size_t next_dialogue = 0;
};
Keyboard keyboard;

bool keyboard_masked() { return (machine::inb(0x21) & 0x02) != 0; }

void keyboard_send(std::uint8_t byte) {
    Keyboard& k = keyboard;
    if (keyboard_masked()) {
        if (k.count == sizeof k.fifo) return;
        k.fifo[(k.head + k.count) % sizeof k.fifo] = byte;
        ++k.count;
    } else {
        k.last = byte;
    }
}

// A file the test build writes in blocks from a buffer of its own, so that the DOS calls
// stay few: the buffer's bytes in use, and whether a write came up short.
struct BufferedFile {
    int handle = -1;
    bool failed = false;
    std::uint16_t used = 0;
};

void write_out(BufferedFile& file, const void* buffer) {
    if (file.used == 0 || file.handle < 0) return;
    if (write_file(file.handle, buffer, file.used) != file.used) file.failed = true;
    file.used = 0;
}

struct Trace : BufferedFile {
    std::uint32_t frame = 0;
    char buffer[4096]{};
};
Trace trace;

void flush() { write_out(trace, trace.buffer); }

void put(char c) { trace.buffer[trace.used++] = c; }
void put(const char* s) {
    while (*s != '\0') put(*s++);
}
void put_hex(std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) put("0123456789ABCDEF"[(v >> (4 * i)) & 0xF]);
}
void put_decimal(std::uint32_t v, int min_digits) {
    char d[10];
    int n = 0;
    do {
        d[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < min_digits; ++i) put('0');
    while (n > 0) put(d[--n]);
}

constexpr std::uint32_t fnv_start = 2166136261u;
constexpr std::uint32_t fnv_step(std::uint32_t h, std::uint8_t b) { return (h ^ b) * 16777619u; }

std::uint32_t screen_checksum() {
    std::uint32_t h = fnv_start;
    if (machine::video_mode() == machine::mode_13h) {
        for (std::uint16_t i = 0; i < 64000; ++i) h = fnv_step(h, machine::fb_read(i));
    } else {
        for (std::uint16_t i = 0; i < 4000; ++i)
            h = fnv_step(h, *reinterpret_cast<const volatile __seg_gs std::uint8_t*>(static_cast<std::uintptr_t>(i)));
    }
    return h;
}

// The VGA's refresh is 25,175,000 / (800 x 449) Hz, so retrace k is due at sample
// k x rate x 1796 / 125875 (the fraction reduced): the samples of each retrace, the
// remainder carried, with 32-bit arithmetic only.
constexpr std::uint32_t retrace_samples_num = 1796;
constexpr std::uint32_t retrace_samples_den = 125875;

struct Audio : BufferedFile {
    bool started = false;
    std::uint32_t step = 0;       // rate x 1796
    std::uint32_t remainder = 0;  // of (retraces so far) x step by the denominator
    std::uint8_t buffer[1024]{};
};
Audio audio;

void flush_audio() { write_out(audio, audio.buffer); }

// This retrace's samples, while the music plays.
void lockstep_audio(std::uint32_t frame) {
    if (!sound::player_playing()) return;
    if (!audio.started) {
        audio.started = true;
        audio.step = sound::modplayer::rate_for_divisor(sound::rate_divisor) * retrace_samples_num;
        for (std::uint32_t k = 1; k < frame; ++k)
            audio.remainder = (audio.remainder + audio.step) % retrace_samples_den;
        audio.handle = create_file("AUDIO.RAW");
        if (audio.handle < 0) audio.failed = true;
    }
    audio.remainder += audio.step;
    const auto count = static_cast<std::uint16_t>(audio.remainder / retrace_samples_den);
    audio.remainder %= retrace_samples_den;
    if (count > sizeof audio.buffer - audio.used) flush_audio();
    audio_lockstep(audio.buffer + audio.used, count);
    audio.used = static_cast<std::uint16_t>(audio.used + count);
}

// The timer as DOS had it when the program began: at exit its vector must be the same again
// and its rate the BIOS's (a count that runs through all 65,536, not the player's divisor).
struct TimerAtStart {
    bool taken = false;
    std::uint16_t offset = 0, segment = 0;
};
TimerAtStart timer_at_start;

void timer_vector(std::uint16_t& offset, std::uint16_t& segment) {
    std::uint16_t ax = 0x3508;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %%dx\n\tpopw %%es"
                 : "+a"(ax), "=b"(offset), "=d"(segment)
                 :
                 : "cc", "memory");
}

std::uint16_t timer_count() {
    machine::outb(0x43, 0x00);  // latch channel 0
    const std::uint8_t lo = machine::inb(0x40);
    const std::uint8_t hi = machine::inb(0x40);
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

bool timer_is_dos_again() {
    std::uint16_t offset = 0, segment = 0;
    timer_vector(offset, segment);
    if (offset != timer_at_start.offset || segment != timer_at_start.segment) return false;
    // Four counts a retrace (about 16,700 counts) apart: at the BIOS's rate one of them is
    // far above any divisor of the mixing rates.
    std::uint16_t highest = 0;
    for (int i = 0; i < 4; ++i) {
        while ((machine::inb(0x3DA) & 0x08) != 0) {
        }
        while ((machine::inb(0x3DA) & 0x08) == 0) {
        }
        const std::uint16_t c = timer_count();
        if (c > highest) highest = c;
    }
    return highest > 1000;
}

void fatal(const char* message_dollar) {
    sound::player_stop();
    machine::print_text(message_dollar);
    before_exit();
    std::uint16_t ax = 0x4C02;
    asm volatile("int $0x21" : : "a"(ax) : "memory");
    __builtin_unreachable();
}

}  // namespace

std::uint8_t read_port() {
    Keyboard& k = keyboard;
    if (k.count != 0) {
        k.last = k.fifo[k.head];
        k.head = static_cast<std::uint8_t>((k.head + 1) % sizeof k.fifo);
        --k.count;
    }
    return k.last;
}

#ifdef STARWRITER_DOS_TIMING
namespace {

// The BIOS tick count at 0040:006Ch.
std::uint32_t bios_ticks() {
    std::uint32_t t;
    asm volatile("pushw %%es\n\tmovw $0x40, %%ax\n\tmovw %%ax, %%es\n\tmovl %%es:0x6C, %0\n\tpopw %%es"
                 : "=r"(t)
                 :
                 : "ax", "memory");
    return t;
}

struct Timing {
    std::uint32_t show_passes = 0;
    std::uint32_t first_tick = 0;
    std::uint32_t last_tick = 0;
};
Timing timing;

void write_timing() {
    const int h = create_file("TIMING.TXT");
    if (h < 0) return;
    trace.used = 0;
    put("passes=");
    put_decimal(timing.show_passes, 1);
    put(" ticks=");
    put_decimal(timing.last_tick - timing.first_tick, 1);
    put('\n');
    write_file(h, trace.buffer, trace.used);
    close_file(h);
}

}  // namespace
#endif

void on_retrace() {
    if (!timer_at_start.taken) {
        timer_vector(timer_at_start.offset, timer_at_start.segment);
        timer_at_start.taken = true;
    }
    // The script's bytes for this pass of the frame loop (the passes count while the
    // keyboard line is masked, as the show runs).
    Keyboard& k = keyboard;
    if (keyboard_masked()) {
        ++k.pass;
        while (k.next_port < script.port_count && script.port[k.next_port].pass <= k.pass)
            keyboard_send(script.port[k.next_port++].byte);
#ifdef STARWRITER_DOS_TIMING
        timing.last_tick = bios_ticks();
        if (timing.show_passes++ == 0) timing.first_tick = timing.last_tick;
#endif
    }
#ifdef STARWRITER_DOS_TIMING
    return;
#endif

    if (trace.handle < 0 && !trace.failed) {
        trace.handle = create_file("TRACE.TXT");
        if (trace.handle < 0) trace.failed = true;
    }
    ++trace.frame;
    lockstep_audio(trace.frame);
    std::uint8_t dac[768];
    machine::outb(0x3C7, 0);
    for (std::uint8_t& v : dac) v = machine::inb(0x3C9);
    std::uint32_t dac_sum = fnv_start;
    for (std::uint8_t v : dac) dac_sum = fnv_step(dac_sum, v);
    const auto colour = [&](int n) {
        return static_cast<std::uint32_t>(dac[3 * n] << 16 | dac[3 * n + 1] << 8 | dac[3 * n + 2]);
    };

    put_decimal(trace.frame, 6);
    put(" mode=");
    put_hex(machine::video_mode(), 2);
    put(" screen=");
    put_hex(screen_checksum(), 8);
    put(" dac=");
    put_hex(dac_sum, 8);
    put(" c56=");
    put_hex(colour(56), 6);
    put(" c51..55=");
    for (int c = 51; c <= 55; ++c) {
        if (c != 51) put(',');
        put_hex(colour(c), 6);
    }
    put(" vu3=");
    put_decimal(sound::vu_level[2], 1);
    put(" vol=");
    put_decimal(sound::master_volume, 1);
    put('\n');
    if (trace.used > sizeof trace.buffer - 160) flush();
}

void on_video_mode(std::uint8_t) {}

int scripted_key() {
    // One retrace passes while the program waits; the key arrives with it.
    machine::wait_retrace_start();
    Keyboard& k = keyboard;
    if (k.next_dialogue == script.dialogue_count)
        fatal("starwriter: the key script ran out of keys while the program waits for a key\r\n$");
    const ScriptKey key = script.dialogue[k.next_dialogue++];
    keyboard_send(key.scan);
    keyboard_send(static_cast<std::uint8_t>(key.scan | 0x80));
    return key.character;
}

// A test run with music must have its module in memory.
void on_module_loaded(bool ok) {
    if (!ok) fatal("starwriter: the module file could not be loaded into memory from DOS\r\n$");
}

void before_exit() {
#ifdef STARWRITER_DOS_TIMING
    write_timing();
#endif
    flush();
    if (trace.handle >= 0) close_file(trace.handle);
    trace.handle = -1;
    flush_audio();
    if (audio.handle >= 0) close_file(audio.handle);
    audio.handle = -1;
    if (timer_at_start.taken && !timer_is_dos_again()) {
        timer_at_start.taken = false;
        machine::print_text("starwriter: the timer was not given back to DOS at exit\r\n$");
        std::uint16_t ax = 0x4C03;
        asm volatile("int $0x21" : : "a"(ax) : "memory");
        __builtin_unreachable();
    }
}

}  // namespace dos

namespace machine {

std::uint8_t read_key_port() { return dos::read_port(); }

}  // namespace machine
