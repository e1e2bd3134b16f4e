// SPDX-License-Identifier: GPL-2.0-or-later
// Reads assets/song.txt: the header (title, speed, tempo), the instrument lines with their
// synth recipes, the order list and the patterns, written as tracker rows
//   00 | A-1 01 F7D | --- .. F06 | C-2 04 ... | A-2 03 037
// and checks everything a ProTracker player relies on before a byte of module is written.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "song.h"

namespace song {
namespace {

using protracker::channels;
using protracker::rows;

// The drums sit on this channel (counted from 1): the show flashes with its VU level, which
// only moves when a cell names an instrument (to its volume) or sets a volume with Cxx.
// The flash lights the glyph backgrounds in yellow of that level, meant to stay a warm
// yellow of at most 40: the drums get their punch from their samples, not their volume.
constexpr int drum_channel = 3;
constexpr int max_drum_level = 40;

// Pads numbers below 10 to the form the song text uses, 7 becoming 07; longer numbers pass
// unchanged.
std::string two_digits(int n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
}

// The effect must be below 16 and the parameter below 256, since each digit indexes the table
// directly. Callers that want only the two parameter digits pass effect 0 and drop the first
// character: hex3(0, 40) is "028", shown as 28.
std::string hex3(int effect, int parameter) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[effect], digits[parameter >> 4], digits[parameter & 15]};
}

// A line without its comment. '#' starts a comment at the start of a line or after a blank,
// outside quotes, so that the sharp of a note such as C#2 is not one.
std::string strip_comment(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        // The test for i == 0 comes first so that line[i - 1] is never read before the start. The
        // cast is needed because isspace is undefined for negative char values.
        if (line[i] == '#' && !quoted && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1]))))
            return line.substr(0, i);
    }
    return line;
}

// Blank-separated words; a quoted string is one word and keeps its quotes.
std::vector<std::string> words(const std::string& text, int line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        // A quote opens a quoted word only at the start of a word; inside one, as in volume="a b",
        // it is an ordinary character and the blank still splits. No blank is needed after the
        // closing quote, so "a"b gives two words.
        if (text[i] == '"') {
            std::size_t end = text.find('"', i + 1);
            if (end == std::string::npos) throw Fault(line, "unterminated quoted name");
            i = end + 1;
        } else {
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        }
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Takes the whole word or nothing: "12x" fails because the conversion stops early, and a number
// too large for int fails with an error. Leading zeros are fine, so "08" is 8. A minus sign is
// accepted, which leaves the range to the caller.
std::optional<int> decimal(std::string_view s) {
    int value = 0;
    if (s.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Like decimal, but in base 16, with either case of letter and no "0x" prefix: in "0x1" the
// conversion stops at the x and the word is refused.
std::optional<int> hex(std::string_view s) {
    int value = 0;
    if (s.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Both bounds are included. The text in what opens the fault message, so it should read as the
// subject of a sentence.
int number_in(const std::string& word, int low, int high, const std::string& what, int line) {
    auto value = decimal(word);
    if (!value || *value < low || *value > high)
        throw Fault(line, what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                              ", not '" + word + "'");
    return *value;
}

std::string quoted_text(const std::string& word, std::size_t max_size, const std::string& what, int line) {
    // The size test matters for a word that is a single quote mark: it would pass as both front
    // and back, and size() - 2 would wrap round.
    if (word.size() < 2 || word.front() != '"' || word.back() != '"')
        throw Fault(line, what + " must be written in double quotes");
    std::string text = word.substr(1, word.size() - 2);
    // max_size is the width of the field in the module, and build_module copies the text without
    // checking, so this limit keeps a name from running into the bytes after it. An empty name is
    // accepted.
    if (text.size() > max_size)
        throw Fault(line, what + " \"" + text + "\" is longer than " + std::to_string(max_size) + " characters");
    // Compared as unsigned, the bytes of accented letters in UTF-8 come out above 0x7E and are
    // refused, as are control characters such as a tab.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            throw Fault(line, what + " must be plain ASCII");
    return text;
}

// Why an effect cannot go into the module, or nothing when it can.
std::optional<std::string> effect_fault(int effect, int parameter) {
    const int x = parameter >> 4;
    const int y = parameter & 15;
    switch (effect) {
        case 0x8: return "8xx is not a ProTracker effect";
        case 0xA:
            // A04 and A40 pass, A44 does not. A00 passes here too; check_effects is what refuses
            // it.
            if (x != 0 && y != 0) return "Axy slides one way: set x (up) or y (down), not both";
            return std::nullopt;
        case 0xC:
            // The limit of 64 is 0x40, so C40 is the loudest accepted and C41 is refused.
            if (parameter > 64) return "Cxx sets a volume of 00 to 40 (hex)";
            return std::nullopt;
        case 0xD:
            // The two hex digits are read as decimal ones, the same way walk reads them. D63 is
            // row 63; D64 is past the pattern, and D3F fails because F is no decimal digit. This
            // keeps walk from indexing a row that does not exist.
            if (x > 9 || y > 9 || x * 10 + y >= rows) return "Dxx breaks to a row written in decimal, 00 to 63";
            return std::nullopt;
        case 0xE:
            // E4x and E7x choose the vibrato and tremolo waveforms. The test looks at the low two
            // bits only, so it refuses 3, 7, B and F as the last digit.
            if ((x == 0x4 || x == 0x7) && (y & 3) == 3)
                return "E" + std::string(1, "0123456789ABCDEF"[x]) +
                       "x with x&3 = 3 picks a random waveform, which plays differently every time";
            // walk does not follow pattern loops either, so letting E6x through would make its
            // timing and row order wrong.
            if (x == 0x6) return "E6x pattern loops are not used: write the rows out";
            if (x == 0x8) return "E8x is not a ProTracker effect";
            if (x == 0xF) return "EFx (invert loop) is not used: players disagree on it";
            return std::nullopt;
        case 0xF:
            if (parameter == 0) return "F00 stops the song in some players: the music must run for ever";
            return std::nullopt;
        // Bxx passes here because its limit is the length of the order list, which may not have
        // been read yet; check_song tests it once the text is complete.
        default: return std::nullopt;
    }
}

// The channel counts from 0, and from 1 in messages. Fields left as dashes or dots keep the
// defaults of Cell: note -1, and 0 for instrument, effect and parameter.
Cell parse_cell(const std::string& text, int channel, int line) {
    const std::string where = "channel " + std::to_string(channel + 1) + ": ";
    std::vector<std::string> parts = words(text, line);
    if (parts.size() != 3)
        throw Fault(line, where +
                              "a cell is NOTE INSTRUMENT EFFECT (such as 'C-2 01 C20' or "
                              "'--- .. ...'), not '" +
                              text + "'");
    Cell cell;
    if (parts[0] != "---") {
        auto note = protracker::note_index(parts[0]);
        if (!note)
            throw Fault(
                line, where + "unknown note '" + parts[0] + "' (notes are C-1 to B-3, sharps as C#2, '---' for none)");
        cell.note = *note;
    }
    if (parts[1] != ".." && parts[1] != "--") {
        // Exactly two characters are asked for, so "1" and "001" are refused. An instrument of 00
        // is refused too, since 0 is how a cell says it names none.
        auto number = parts[1].size() == 2 ? decimal(parts[1]) : std::nullopt;
        if (!number || *number < 1 || *number > protracker::instruments)
            throw Fault(line, where + "instrument must be 01 to 31 or '..', not '" + parts[1] + "'");
        cell.instrument = *number;
    }
    if (parts[2] != "..." && parts[2] != "---") {
        // Three characters are required because the split below takes the last two digits as the
        // parameter: "C2" would otherwise be read as effect 0 with parameter C2.
        auto value = parts[2].size() == 3 ? hex(parts[2]) : std::nullopt;
        if (!value)
            throw Fault(line,
                        where + "bad effect '" + parts[2] + "' (three hex digits such as C20 or 037, '...' for none)");
        // F7D splits into effect F and parameter 7D, which is tempo 125.
        cell.effect = *value >> 8;
        cell.parameter = *value & 0xFF;
        if (auto fault = effect_fault(cell.effect, cell.parameter))
            throw Fault(line, where + "bad effect " + hex3(cell.effect, cell.parameter) + ": " + *fault);
    }
    return cell;
}

// Here expected is the number of rows the pattern already has, and so the number this row must
// carry. The text comes with its comment removed, so a bar inside a comment does not count as a
// separator.
Row parse_row(const std::string& text, std::size_t expected, int line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        // Empty fields are kept, so n bars always give n + 1 fields. A bar at the end of the row
        // therefore adds a fifth, empty cell and is refused by the count below.
        fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (fields.size() != channels + 1)
        throw Fault(line, "a row is its number and four cells separated by '|', found " +
                              std::to_string(fields.size() - 1) + " cells");
    std::vector<std::string> number = words(fields[0], line);
    auto index = number.size() == 1 ? decimal(number[0]) : std::nullopt;
    if (!index) throw Fault(line, "a row starts with its number, 00 to 63");
    // This has to come before the comparison with expected: a 65th row numbered 64 matches the
    // count and would otherwise be accepted.
    if (expected >= static_cast<std::size_t>(rows))
        throw Fault(line, "row " + number[0] + ": a pattern has 64 rows, 00 to 63");
    // Rows must run in turn because a row's place in the vector is its only position from here on;
    // Row does not store its number. A skipped or repeated row is caught where it stands.
    if (static_cast<std::size_t>(*index) != expected) {
        throw Fault(line, "row " + number[0] + " where row " + two_digits(static_cast<int>(expected)) +
                              " was expected (rows are numbered 00 to 63 in turn)");
    }
    Row row;
    row.line = line;
    for (int c = 0; c < channels; ++c)
        row.cells[static_cast<std::size_t>(c)] = parse_cell(fields[static_cast<std::size_t>(c) + 1], c, line);
    return row;
}

// Takes the words of the line, w[0] being "instrument". The instrument joins the song only after
// every check here has passed.
void parse_instrument(const std::vector<std::string>& w, Song& song, int line) {
    // instrument NN "name" volume=V SYNTH key=value ...
    if (w.size() < 4) throw Fault(line, "an instrument is: instrument NN \"name\" volume=V SYNTH key=value ...");
    Instrument in;
    in.line = line;
    in.number = number_in(w[1], 1, protracker::instruments, "an instrument number", line);
    // Numbers must be unique: check_song looks an instrument up by number and takes the first
    // match, and build_module gives each number one slot in the header.
    for (const Instrument& other : song.instruments)
        if (other.number == in.number)
            throw Fault(line, "instrument " + two_digits(in.number) + " is already defined on line " +
                                  std::to_string(other.line));
    in.name = quoted_text(w[2], protracker::name_size, "an instrument name", line);
    // rfind with position 0 can match only at the start of the word, so this is a prefix test. The
    // seven characters of "volume=" are then cut off to leave the number.
    if (w[3].rfind("volume=", 0) != 0) throw Fault(line, "the instrument name is followed by volume=0..64");
    in.volume = number_in(w[3].substr(7), 0, 64, "volume", line);
    if (w.size() < 5) throw Fault(line, "instrument " + two_digits(in.number) + " has no synth recipe");
    // The recipe kind is stored as written and not checked here. The same goes for the parameters:
    // only their key=value form is tested.
    in.synth = w[4];
    for (std::size_t i = 5; i < w.size(); ++i) {
        // The split is at the first '=', so a value may contain another one. "=64" fails for its
        // empty key and "cycle=" for its empty value.
        std::size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == w[i].size())
            throw Fault(line, "synth parameters are key=value, not '" + w[i] + "'");
        std::string key = w[i].substr(0, eq);
        if (in.parameters.count(key)) throw Fault(line, "parameter '" + key + "' is given twice");
        // The parameter starts out marked as unused.
        in.parameters[key] = Parameter{w[i].substr(eq + 1)};
    }
    song.instruments.push_back(std::move(in));
}

// Called when a heading line closes a pattern and once more at the end of the text; a null pointer
// means that no pattern was open. parse_row refuses a 65th row, so what is caught here is a
// pattern that is too short. The fault points at the pattern's heading.
void finish_pattern(const Pattern* pattern) {
    if (pattern && pattern->rows.size() != static_cast<std::size_t>(rows))
        throw Fault(pattern->line, "pattern " + two_digits(pattern->number) + " has " +
                                       std::to_string(pattern->rows.size()) + " rows: a pattern has 64 rows, 00 to 63");
}

// The checks that need the whole song: names, references and the song's shape.
void check_song(Song& song, int last_line) {
    // Tests the line of the title and not its text, so that an empty title still counts as given.
    // For speed and tempo, 0 can stand for a missing line because number_in accepts neither as 0.
    if (song.header_line == 0) throw Fault(last_line, "the song has no title line");
    if (song.speed == 0) throw Fault(last_line, "the song has no speed line");
    if (song.tempo == 0) throw Fault(last_line, "the song has no tempo line");
    if (song.instruments.empty()) throw Fault(last_line, "the song has no instruments");
    if (song.patterns.empty()) throw Fault(last_line, "the song has no patterns");
    if (song.order.empty()) throw Fault(last_line, "the song has no order list");
    // The text may list instruments in any order. Sorting must happen before synthesis, because
    // the samples are made and written in this order and players expect them by instrument number.
    std::sort(song.instruments.begin(), song.instruments.end(),
              [](const Instrument& a, const Instrument& b) { return a.number < b.number; });

    std::set<int> defined;
    for (const Instrument& in : song.instruments) defined.insert(in.number);
    std::set<int> used;
    for (std::size_t i = 0; i < song.order.size(); ++i) {
        const int p = song.order[i];
        // Comparing with the count is enough because patterns are numbered from 00 without gaps.
        // The unchecked indexing in walk and in the first-row test below depends on this.
        if (p >= static_cast<int>(song.patterns.size()))
            throw Fault(song.order_line, "order position " + std::to_string(i) + " names pattern " + two_digits(p) +
                                             ", which is not defined");
        used.insert(p);
    }
    // There is more at stake than size: players take the highest number in the order list as the
    // last pattern and look for the samples right after it. An unused pattern at the end would
    // make them read its cells as sample data.
    for (const Pattern& p : song.patterns)
        if (!used.count(p.number))
            throw Fault(p.line, "pattern " + two_digits(p.number) +
                                    " is not in the order list (every pattern costs 1 KB of module)");

    for (const Pattern& p : song.patterns)
        for (const Row& row : p.rows)
            for (int c = 0; c < channels; ++c) {
                const Cell& cell = row.cells[static_cast<std::size_t>(c)];
                const std::string where = "channel " + std::to_string(c + 1) + ": ";
                // This must stay ahead of the drum channel checks, whose lookup dereferences the
                // result of find_if without testing it and so needs the instrument to exist.
                if (cell.instrument && !defined.count(cell.instrument))
                    throw Fault(row.line, where + "unknown instrument " + two_digits(cell.instrument));
                if (c + 1 == drum_channel && cell.note >= 0 && cell.instrument == 0)
                    throw Fault(row.line, where +
                                              "a drum hit must name its instrument (the show's "
                                              "flash follows this channel's instrument volumes)");
                if (c + 1 == drum_channel && cell.instrument) {
                    const Instrument& in =
                        *std::find_if(song.instruments.begin(), song.instruments.end(),
                                      [&](const Instrument& i) { return i.number == cell.instrument; });
                    // The instrument's own volume counts even when the cell has a Cxx that would
                    // lower it.
                    if (in.volume > max_drum_level)
                        throw Fault(row.line, where + "instrument " + two_digits(in.number) + " has volume " +
                                                  std::to_string(in.volume) + ", above the drum channel's " +
                                                  std::to_string(max_drum_level) +
                                                  " (the show's flash follows this channel's level)");
                }
                // The limit of 40 is 0x28, so on this channel C28 passes and C29 is refused.
                if (c + 1 == drum_channel && cell.effect == 0xC && cell.parameter > max_drum_level)
                    throw Fault(row.line, where + hex3(cell.effect, cell.parameter) + " sets level " +
                                              std::to_string(cell.parameter) + ", above the drum channel's " +
                                              std::to_string(max_drum_level) + " (C" +
                                              hex3(0, max_drum_level).substr(1) + ")");
                // Positions count from 0: with ten entries in the order list, B09 jumps to the
                // last one and B0A is refused. walk would treat a larger number as position 0, so
                // a mistyped jump would otherwise go unnoticed.
                if (cell.effect == 0xB && cell.parameter >= static_cast<int>(song.order.size()))
                    throw Fault(row.line, where + "B" + hex3(0, cell.parameter).substr(1) +
                                              " jumps past the end of the order list");
            }

    // The player starts at speed 6, tempo 125 whatever the song wants, so the song's own
    // speed and tempo must be set on the first row it plays.
    const Row& first = song.patterns[static_cast<std::size_t>(song.order[0])].rows[0];
    // A cell holds one effect, so the two settings need two channels of this row. Indexing rows[0]
    // relies on finish_pattern having found 64 rows in every pattern.
    bool speed = false, tempo = false;
    for (const Cell& cell : first.cells) {
        if (cell.effect != 0xF) continue;
        // The same split as in walk: below 0x20 the parameter is a speed, from 0x20 up a tempo.
        // Every Fxx on the row is compared with the header, so two that disagree cannot both pass.
        if (cell.parameter < 0x20) {
            if (cell.parameter != song.speed)
                throw Fault(first.line, "the first row sets speed " + std::to_string(cell.parameter) +
                                            " but the header says speed " + std::to_string(song.speed));
            speed = true;
        } else {
            if (cell.parameter != song.tempo)
                throw Fault(first.line, "the first row sets tempo " + std::to_string(cell.parameter) +
                                            " but the header says tempo " + std::to_string(song.tempo));
            tempo = true;
        }
    }
    if (!speed || !tempo)
        throw Fault(first.line, "the first row of the first pattern must set the speed (F" +
                                    hex3(0, song.speed).substr(1) + ") and the tempo (F" +
                                    hex3(0, song.tempo).substr(1) + ")");
}

}  // namespace

// Reads the text in one pass, with the open pattern as its only state: rows go to that pattern and
// any heading line closes it. Checks that need just the line are made on the way; those that need
// the whole song wait for check_song, so the order list may name patterns that come later. The
// first fault ends the reading.
Song parse(const std::vector<asset_text::Line>& lines) {
    Song song;
    // Points into song.patterns, which may move its elements when it grows. It is therefore
    // cleared at each heading and set again only after the new pattern has been added.
    Pattern* pattern = nullptr;  // the pattern whose rows are being read
    std::string comment;         // the latest comment line, the title of a pattern below it
    int line = 0;
    for (const asset_text::Line& text_line : lines) {
        // Kept outside the loop so that faults about something absent can be reported at the last
        // line read.
        line = text_line.number;
        const std::string content = strip_comment(text_line.text);
        std::vector<std::string> w = words(content, line);
        if (w.empty()) {
            // No words but a shorter text means that only a comment was cut away. Everything
            // before the first '#' is then blank, so searching the raw text for it finds the start
            // of the comment.
            if (content.size() < text_line.text.size()) {
                comment = text_line.text.substr(text_line.text.find('#') + 1);
                // For a comment of spaces only, the search returns npos and the erase empties the
                // string.
                comment.erase(0, comment.find_first_not_of(' '));
            } else {
                comment.clear();  // a blank line parts a comment from what follows
            }
            continue;
        }
        const std::string& key = w[0];

        // A line that starts with a digit is a row. It goes to parse_row as text and not as words,
        // because the cells are separated by bars.
        if (std::isdigit(static_cast<unsigned char>(key[0]))) {
            if (!pattern) throw Fault(line, "a row outside a pattern (start one with 'pattern NN')");
            pattern->rows.push_back(parse_row(content, pattern->rows.size(), line));
            continue;
        }
        // Tested before the open pattern is closed, so that a misspelt line in the middle of a
        // pattern is reported as itself and not as a pattern with too few rows.
        if (key != "pattern" && key != "order" && key != "instrument" && key != "title" && key != "speed" &&
            key != "tempo")
            throw Fault(
                line, "unknown line '" + key + "' (expected title, speed, tempo, instrument, order, pattern or a row)");
        finish_pattern(pattern);
        // Once another heading has closed a pattern it cannot be resumed: a row after an order
        // line, for example, is a fault until a new pattern starts.
        pattern = nullptr;

        if (key == "title" || key == "speed" || key == "tempo") {
            if (w.size() != 2) throw Fault(line, key + " takes one value");
            if (key == "title") {
                if (song.header_line) throw Fault(line, "the title is given twice");
                song.title = quoted_text(w[1], protracker::title_size, "the title", line);
                song.header_line = line;
            } else if (key == "speed") {
                if (song.speed) throw Fault(line, "the speed is given twice");
                // The two ranges meet where Fxx changes meaning: 1 to 31 can be written as a speed
                // and 32 to 255 as a tempo, so any value accepted here can be set on the first
                // row.
                song.speed = number_in(w[1], 1, 31, "speed (ticks a row)", line);
            } else {
                if (song.tempo) throw Fault(line, "the tempo is given twice");
                song.tempo = number_in(w[1], 32, 255, "tempo (beats a minute)", line);
            }
        } else if (key == "instrument") {
            parse_instrument(w, song, line);
        } else if (key == "order") {
            // The order list may be spread over several lines, each adding to the end. Later
            // faults about it are reported at the first of them.
            if (!song.order_line) song.order_line = line;
            if (w.size() < 2) throw Fault(line, "the order list names at least one pattern");
            for (std::size_t i = 1; i < w.size(); ++i)
                song.order.push_back(number_in(w[i], 0, 63, "a pattern number in the order list", line));
            // The size is tested after each line's entries are added, so the limit holds for the
            // whole list and not for one line.
            if (song.order.size() > protracker::order_size)
                throw Fault(line, "the order list holds at most 128 positions");
        } else {  // pattern
            if (w.size() != 2) throw Fault(line, "a pattern starts with: pattern NN");
            const int number = number_in(w[1], 0, 63, "a pattern number", line);
            // Numbering in turn makes a pattern's number equal to its index, which lets walk look
            // patterns up directly and build_module compute their place in the file. It also rules
            // out duplicates.
            if (number != static_cast<int>(song.patterns.size()))
                throw Fault(line, "pattern " + w[1] + " where pattern " +
                                      two_digits(static_cast<int>(song.patterns.size())) +
                                      " was expected (patterns are numbered 00, 01, ... in turn)");
            song.patterns.push_back(Pattern{number, {}, line, comment});
            pattern = &song.patterns.back();
        }
    }
    // No heading follows the last pattern, so its row count is checked here. It must come before
    // check_song, which reads the first row of a pattern without testing that there is one.
    finish_pattern(pattern);
    check_song(song, line);
    return song;
}

}  // namespace song
