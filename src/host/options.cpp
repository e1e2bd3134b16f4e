// Parsing of the command line.
#include "host/options.h"

#include <charconv>

#include "host/errors.h"

namespace host {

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
           "  --wav FILE            the audio the player produced (8-bit mono)\n"
           "  --trace FILE          one line per retrace: frame, mode, frame-buffer and DAC sums\n"
           "  --record FILE         headless: the whole run as a video, every retrace a frame at\n"
           "                        70.086 fps with the music: .mp4 or .mkv (through ffmpeg), or\n"
           "                        .y4m with a .wav beside it\n"
           "  --record-size WxH     the video's 4:3 size (default 960x720; 320x240 keeps every row)\n"
           "  --scale N             window of N x 320 x 240 (default 960 x 720)\n"
           "  --fullscreen          start fullscreen (Alt+Enter toggles)\n"
           "  --pace exact|display  70.086 Hz clock (default) or the display's own refresh\n"
           "  --scaling sharp|nearest  even VGA pixels with soft edges (default), or plain\n"
           "                        nearest-neighbour with rows of unequal height\n"
           "  --stats               print pacing figures at exit\n"
           "  --export-module FILE  write the show's music module to FILE and exit\n"
           "  --force               with --export-module: overwrite an existing file\n"
           "  --help, --version\n"
           "\n"
           "In the window: Alt+Enter toggles fullscreen, F12 saves a screenshot as\n"
           "starwriter-NNNN.png, Shift+F12 the raw frame; P or Pause pauses, M mutes;\n"
           "closing the window ends the show. The end screen stays until a key or a click\n"
           "(not with --keys).\n";
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw HostError("option " + a + " needs a value");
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
    }
    return o;
}

}  // namespace host
