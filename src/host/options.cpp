// SPDX-License-Identifier: GPL-2.0-or-later
// Parsing of the command line.
#include "host/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "host/capture/recorder.h"
#include "host/errors.h"
#include "host/platform/platform.h"
#include "sound/music.h"

namespace host {

// Turns the command line into an Options value and refuses, with a one-line HostError, whatever
// cannot work, before any output is created. parse_options walks the arguments once, fills in
// Options and remembers the names it met; check_combination needs those names because a default
// value does not show whether its option was given. check_outputs takes the finished Options and
// only asks the file system questions: it gathers the named outputs, tests each with check_file,
// then compares their identities to find two that would share a file. OutputFile makes its own
// checks again when it opens a name, since the disk may have changed by then.
std::string usage_text() {
    return "usage: starwriter [options]\n"
           "\n"
           "A DOS VGA intro re-created: questions in text mode, then the mode 13h show with\n"
           "stars, text writer, scroller and music. Esc ends the show.\n"
           "\n"
           "  --headless            no window, no audio device, as fast as the machine allows\n"
           "  --keys SCRIPT         scripted keyboard, e.g. \"y n @600 esc\": dialogue keys,\n"
           "                        then @N (frame-loop pass) and the scan codes from then on\n"
           "  --dump-frames DIR     every retrace's picture as DIR/NNNNNN.png (text mode: also\n"
           "                        NNNNNN.txt, the 4,000 bytes of the text screen)\n"
           "  --wav FILE            the audio the player produced (8-bit mono); - for standard\n"
           "                        output\n"
           "  --trace FILE          one line per retrace: frame, mode, frame-buffer and DAC sums\n"
           "  --record FILE         headless: the whole run as a video, every retrace a frame at\n"
           "                        70.086 fps with the music: .mp4 or .mkv (through ffmpeg), or\n"
           "                        .y4m with a .wav beside it\n"
           "  --record-size WxH     the video's size: 4:3, the width a multiple of 8 from 8 to 7680\n"
           "                        (default 960x720; 320x240 keeps every row)\n"
           "  --scale N             window of N x 320 x 240 (default 960 x 720)\n"
           "  --fullscreen          start fullscreen (Alt+Enter toggles)\n"
           "  --pace exact|display  70.086 Hz clock (default) or the display's own refresh\n"
           "  --scaling sharp|nearest  even VGA pixels with soft edges (default), or plain\n"
           "                        nearest-neighbour with rows of unequal height\n"
           "  --stats               print pacing figures at exit\n"
           "  --export-module FILE  write the show's music module to FILE (- for standard output)\n"
           "                        and exit\n"
           "  --force               overwrite existing files given to --record, --wav, --trace or\n"
           "                        --export-module (without it they are kept and the run refused)\n"
           "  --help, --version\n"
           "\n"
           "Each option is given once. The window's options (--scale, --fullscreen, --pace,\n"
           "--scaling, --stats) are refused with --headless, --record-size without --record, and\n"
           "everything but --force with --export-module. Headless, a run that goes a second past\n"
           "the frames its key script plans is stopped with exit code 2.\n"
           "\n"
           "Exit codes: 0, 2 after an error (one line on stderr), 128 + N after signal N (a\n"
           "second Ctrl+C ends the program at once).\n"
           "\n"
           "In the window: Alt+Enter toggles fullscreen, F12 saves a screenshot as\n"
           "starwriter-NNNN.png, Shift+F12 the raw frame; P or Pause pauses, M mutes;\n"
           "closing the window ends the show. The end screen stays until a key or a click\n"
           "(not with --keys).\n";
}

namespace {

bool given(const std::set<std::string>& seen, const char* option) { return seen.count(option) != 0; }

// Options that would do nothing in the mode chosen are refused rather than ignored: the
// user meant something by them.
void check_combination(const Options& o, const std::set<std::string>& seen) {
    // Handled first and on its own, because this mode excludes nearly everything; the checks below
    // then need not consider it.
    if (o.export_module) {
        for (const std::string& a : seen)
            if (a != "--export-module" && a != "--force")
                throw HostError(a + " has no effect with --export-module, which writes the tune and exits");
        // Returning here also keeps --force valid with --export-module alone, which the last check
        // below would refuse.
        return;
    }
    // Asks which names were seen, not which values are set: "--pace exact" leaves Options just as
    // the default does, yet is still refused.
    if (o.headless) {
        for (const char* a : {"--scale", "--fullscreen", "--pace", "--scaling", "--stats"})
            if (given(seen, a))
                throw HostError(std::string(a) + " is a window option: it has no effect with --headless");
    }
    if (o.record && !o.headless)
        throw HostError("--record renders headless: add --headless (it is faster than real time)");
    if (given(seen, "--record-size") && !o.record) throw HostError("--record-size has no effect without --record");
    // --dump-frames does not count as something to overwrite, so --force with it alone is refused.
    if (o.force && !o.record && !o.wav && !o.trace)
        throw HostError(
            "--force has no effect without an output to overwrite (--record, --wav, --trace or --export-module)");
}

}  // namespace

// No arguments give the defaults. An exception part way drops the half-filled Options, so a caller
// never gets one that failed.
Options parse_options(const std::vector<std::string>& args) {
    Options o;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A reference to the element, not to the position: it still names the option after value()
        // has moved i on, which the messages and the duplicate check rely on.
        const std::string& a = args[i];
        // Takes the next argument as this option's value. A single dash passes, so "--wav -"
        // works; only a leading "--" is refused.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw HostError("option " + a + " needs a value");
            // `--trace --headless` is a forgotten value far more often than a file name.
            if (args[i + 1].rfind("--", 0) == 0)
                throw HostError("option " + a + " needs a value, not the option '" + args[i + 1] +
                                "' (for a file of that name, write ./" + args[i + 1] + ")");
            // Moves the loop's own index so that the value is not read as an option: for "--scale
            // 3 --stats", i goes from 0 to 1 here and the loop goes on at 2.
            return args[++i];
        };
        if (a == "--headless") o.headless = true;
        else if (a == "--keys") o.keys = value();
        else if (a == "--dump-frames") o.dump_frames = value();
        else if (a == "--wav") o.wav = value();
        else if (a == "--trace") o.trace = value();
        else if (a == "--record") o.record = value();
        else if (a == "--record-size") o.record_size = value();
        else if (a == "--scale") {
            const std::string v = value();
            int n = 0;
            // from_chars skips no spaces and accepts no plus sign, and it stops at the first
            // character that does not fit. For "3x" it yields 3 with end at the x, so end must be
            // compared with the end of the text; a number too large for int is reported in ec.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 16)
                throw HostError("--scale wants a whole number from 1 to 16, not '" + v + "'");
            o.scale = n;
        } else if (a == "--fullscreen") o.fullscreen = true;
        else if (a == "--pace") {
            const std::string v = value();
            if (v == "exact") o.pace = Pace::exact;
            else if (v == "display") o.pace = Pace::display;
            else throw HostError("--pace wants 'exact' or 'display', not '" + v + "'");
        } else if (a == "--scaling") {
            const std::string v = value();
            if (v == "sharp") o.scaling = Scaling::sharp;
            else if (v == "nearest") o.scaling = Scaling::nearest;
            else throw HostError("--scaling wants 'sharp' or 'nearest', not '" + v + "'");
        } else if (a == "--stats") o.stats = true;
        else if (a == "--export-module") o.export_module = value();
        else if (a == "--force") o.force = true;
        else if (a == "--help" || a == "-h") o.help = true;
        else if (a == "--version") o.version = true;
        else throw HostError("unknown option '" + a + "' (see --help)");
        // insert reports false for a name already in the set. -h is stored as --help, so "-h
        // --help" counts as given twice.
        if (!seen.insert(a == "-h" ? "--help" : a).second) throw HostError(a + " is given twice");
    }
    // Help and version win over a combination that would otherwise be refused, but unknown,
    // repeated or incomplete options have already thrown by now.
    if (!o.help && !o.version) check_combination(o, seen);
    return o;
}

namespace {

namespace fs = std::filesystem;

struct Output {
    std::string option;  // as the messages name it
    std::string path;
};

bool ends_with(const std::string& s, const char* tail) {
    const std::string t = tail;
    // The size test must come first: the subtraction is unsigned and would wrap for a string
    // shorter than the tail. The comparison is case-sensitive, so ".MP4" does not match ".mp4".
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A FIFO or a character device (a terminal, /dev/null, /dev/stdout on a pipe) takes a stream:
// writing into it replaces no file.
bool is_stream(const fs::file_status& st) {
    return st.type() == fs::file_type::fifo || st.type() == fs::file_type::character;
}

// The same file, as far as the names tell before anything exists. The last part is kept as
// it is: an output replaces a link at its name rather than writing through it, so two links
// to one file are two outputs.
fs::path identity(const std::string& path) {
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec).lexically_normal();
    // Without a last part to keep apart, as in "dir/", only the text of the path is tidied.
    if (ec || !whole.has_filename()) return fs::path(path).lexically_normal();
    // Links in the directory part are resolved, and parts that do not exist yet are allowed. If
    // out is a link to /data, "out/a.wav" and "/data/a.wav" both become /data/a.wav.
    const fs::path dir = fs::weakly_canonical(whole.parent_path(), ec);
    return ec ? whole : dir / whole.filename();
}

// /dev/stdout, /dev/fd/N and their kind are the descriptors the shell set up, whatever they
// lead to (a file the shell already truncated, a pipe): the user chose them, and they are
// never replaced. A disk is never an output.
bool is_device_name(const std::string& path) {
    std::error_code ec;
    return path.rfind("/dev/", 0) == 0 && !fs::is_block_file(fs::status(path, ec));
}

void check_file(const Output& out, bool force) {
    const std::string& path = out.path;
    if (is_device_name(path)) return;
    std::error_code ec;
    // A bare file name has no parent part and means the current directory.
    const fs::path parent = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    const fs::file_status dir = fs::status(parent, ec);
    if (!fs::exists(dir)) throw HostError(out.option + ": cannot create " + path + ": " + std::strerror(ENOENT));
    if (!fs::is_directory(dir))
        throw HostError(out.option + ": cannot create " + path + ": " + parent.string() + " is not a directory");
    const fs::file_status target = fs::status(path, ec);  // through a link, to what it names
    // Both views are needed for a dangling link: its target does not exist but the entry does, so
    // the name counts as taken and needs --force.
    const fs::file_status entry = fs::symlink_status(path, ec);
    if (fs::is_directory(target)) throw HostError(out.option + ": " + path + " is a directory");
    if (!fs::exists(entry) || is_stream(target)) return;
    // Comes before the --force test, so a socket, for example, is refused even with --force.
    if (fs::exists(target) && !fs::is_regular_file(target))
        throw HostError(out.option + ": " + path + " is not a regular file");
    if (!force) throw HostError(out.option + ": " + path + " exists (add --force to overwrite)");
}

}  // namespace

void check_outputs(const Options& o) {
    std::vector<Output> outputs;
    // An option not given adds nothing. Accepted standard output is left out of the list too, as
    // it has no path to check or compare.
    const auto add = [&](const char* option, const std::optional<std::string>& path, bool to_stdout_ok) {
        if (!path) return;
        if (path->empty()) throw HostError(std::string(option) + " needs a file name");
        if (*path == "-" && to_stdout_ok) {
            if (platform::is_console(1))
                throw HostError(std::string(option) +
                                " -: standard output is a terminal; redirect it to a file or a pipe");
            return;
        }
        outputs.push_back({option, *path});
    };
    add("--export-module", o.export_module, true);
    add("--trace", o.trace, false);
    add("--wav", o.wav, true);
    add("--record", o.record, false);
    if (o.record) {
        const std::string& r = *o.record;
        if (!ends_with(r, ".mp4") && !ends_with(r, ".mkv") && !ends_with(r, ".y4m"))
            throw HostError("--record wants a file ending in .mp4, .mkv or .y4m, not '" + r + "'");
        parse_record_size(o.record_size);
        // A .y4m video has its sound in a .wav of the same name beside it.
        if (ends_with(r, ".y4m")) outputs.push_back({"--record", r.substr(0, r.size() - 4) + ".wav"});
    }
    // Runs once the list holds the derived sound file, so for "show.y4m" an existing show.wav is
    // also kept unless --force is given.
    for (const Output& out : outputs) check_file(out, o.force);

    // A directory that does not exist yet is accepted; only an existing entry of another kind is
    // refused.
    if (o.dump_frames) {
        if (o.dump_frames->empty()) throw HostError("--dump-frames needs a directory name");
        std::error_code ec;
        const fs::file_status st = fs::status(*o.dump_frames, ec);
        if (fs::exists(st) && !fs::is_directory(st))
            throw HostError("--dump-frames: " + *o.dump_frames + " exists and is not a directory");
        // Added after the check_file loop, which would reject an existing directory, but in time
        // for the comparison below.
        outputs.push_back({"--dump-frames", *o.dump_frames});
    }

    // No two outputs in one file, and none in the file the intro itself writes and deletes.
    const fs::path own = identity(sound::module_file_name);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::error_code ec;
        // Devices and pipes may be named more than once: --wav and --trace can both go to
        // /dev/null.
        if (is_device_name(outputs[i].path) || is_stream(fs::status(outputs[i].path, ec))) continue;
        const fs::path a = identity(outputs[i].path);
        if (a == own)
            throw HostError(outputs[i].option + ": " + outputs[i].path +
                            " is the program's own temporary file; choose another name");
        // Looking only at earlier entries compares each pair once. With "--wav show.wav --record
        // show.y4m", the derived show.wav meets the --wav entry here and the run is refused.
        for (std::size_t j = 0; j < i; ++j)
            if (identity(outputs[j].path) == a)
                throw HostError(outputs[j].option + " and " + outputs[i].option + " both name " + outputs[i].path);
    }
}

}  // namespace host
