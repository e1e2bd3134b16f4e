// SPDX-License-Identifier: GPL-2.0-or-later
// SDL key positions to PC keyboard scan codes and BIOS characters.
#include "host/window/sdl_keymap.h"

#include <string_view>

#include "host/keys.h"

namespace host {

namespace {

// Turns one SDL key event into the PC scan code, the prefix flag and the BIOS character that the
// emulated keyboard takes. The table is searched by key position, and the kind of the entry found
// picks how the character is worked out: from the user's layout, from a fixed code, from the Num
// Lock state, or not at all for modifiers. The scan code depends on the position alone, never on
// layout or modifier state, so a release yields the same code as its press even if Shift or Ctrl
// changed in between. Nothing is kept between calls.
enum class Kind : std::uint8_t {
    printable,  // `ch` is the US character of the key; the scan code is that character's key
    fixed,      // `ch` is the key's own character code (Esc, Enter, Tab, ...)
    keypad,     // `ch` is the digit or point it types with Num Lock on, else it has none
    modifier,
};

// One row per SDL key position. A position must appear only once, because the search stops at the
// first match and a second row would never be reached.
struct Entry {
    SDL_Scancode scancode;
    std::uint8_t scan;  // 0 for printables: key_for_character finds it
    char ch;
    Kind kind;
    // Tells apart keys that share a scan code, such as the Up arrow and keypad 8, which both carry
    // scan_up. The host sends 0xE0 ahead of the code on press and on release when this is set.
    bool extended = false;
};

// clang-format off
constexpr Entry table[] = {
    {SDL_SCANCODE_A, 0, 'a', Kind::printable}, {SDL_SCANCODE_B, 0, 'b', Kind::printable},
    {SDL_SCANCODE_C, 0, 'c', Kind::printable}, {SDL_SCANCODE_D, 0, 'd', Kind::printable},
    {SDL_SCANCODE_E, 0, 'e', Kind::printable}, {SDL_SCANCODE_F, 0, 'f', Kind::printable},
    {SDL_SCANCODE_G, 0, 'g', Kind::printable}, {SDL_SCANCODE_H, 0, 'h', Kind::printable},
    {SDL_SCANCODE_I, 0, 'i', Kind::printable}, {SDL_SCANCODE_J, 0, 'j', Kind::printable},
    {SDL_SCANCODE_K, 0, 'k', Kind::printable}, {SDL_SCANCODE_L, 0, 'l', Kind::printable},
    {SDL_SCANCODE_M, 0, 'm', Kind::printable}, {SDL_SCANCODE_N, 0, 'n', Kind::printable},
    {SDL_SCANCODE_O, 0, 'o', Kind::printable}, {SDL_SCANCODE_P, 0, 'p', Kind::printable},
    {SDL_SCANCODE_Q, 0, 'q', Kind::printable}, {SDL_SCANCODE_R, 0, 'r', Kind::printable},
    {SDL_SCANCODE_S, 0, 's', Kind::printable}, {SDL_SCANCODE_T, 0, 't', Kind::printable},
    {SDL_SCANCODE_U, 0, 'u', Kind::printable}, {SDL_SCANCODE_V, 0, 'v', Kind::printable},
    {SDL_SCANCODE_W, 0, 'w', Kind::printable}, {SDL_SCANCODE_X, 0, 'x', Kind::printable},
    {SDL_SCANCODE_Y, 0, 'y', Kind::printable}, {SDL_SCANCODE_Z, 0, 'z', Kind::printable},
    {SDL_SCANCODE_1, 0, '1', Kind::printable}, {SDL_SCANCODE_2, 0, '2', Kind::printable},
    {SDL_SCANCODE_3, 0, '3', Kind::printable}, {SDL_SCANCODE_4, 0, '4', Kind::printable},
    {SDL_SCANCODE_5, 0, '5', Kind::printable}, {SDL_SCANCODE_6, 0, '6', Kind::printable},
    {SDL_SCANCODE_7, 0, '7', Kind::printable}, {SDL_SCANCODE_8, 0, '8', Kind::printable},
    {SDL_SCANCODE_9, 0, '9', Kind::printable}, {SDL_SCANCODE_0, 0, '0', Kind::printable},
    {SDL_SCANCODE_MINUS, 0, '-', Kind::printable}, {SDL_SCANCODE_EQUALS, 0, '=', Kind::printable},
    {SDL_SCANCODE_LEFTBRACKET, 0, '[', Kind::printable},
    {SDL_SCANCODE_RIGHTBRACKET, 0, ']', Kind::printable},
    {SDL_SCANCODE_BACKSLASH, 0, '\\', Kind::printable},
    {SDL_SCANCODE_NONUSHASH, 0, '\\', Kind::printable},
    {SDL_SCANCODE_SEMICOLON, 0, ';', Kind::printable},
    {SDL_SCANCODE_APOSTROPHE, 0, '\'', Kind::printable},
    {SDL_SCANCODE_GRAVE, 0, '`', Kind::printable}, {SDL_SCANCODE_COMMA, 0, ',', Kind::printable},
    {SDL_SCANCODE_PERIOD, 0, '.', Kind::printable}, {SDL_SCANCODE_SLASH, 0, '/', Kind::printable},
    {SDL_SCANCODE_NONUSBACKSLASH, scan_102nd, '\\', Kind::printable},

    {SDL_SCANCODE_ESCAPE, scan_esc, 27, Kind::fixed}, {SDL_SCANCODE_RETURN, scan_enter, 13, Kind::fixed},
    {SDL_SCANCODE_BACKSPACE, scan_backspace, 8, Kind::fixed}, {SDL_SCANCODE_TAB, scan_tab, 9, Kind::fixed},
    {SDL_SCANCODE_SPACE, scan_space, ' ', Kind::fixed},
    {SDL_SCANCODE_F1, scan_f(1), 0, Kind::fixed}, {SDL_SCANCODE_F2, scan_f(2), 0, Kind::fixed},
    {SDL_SCANCODE_F3, scan_f(3), 0, Kind::fixed}, {SDL_SCANCODE_F4, scan_f(4), 0, Kind::fixed},
    {SDL_SCANCODE_F5, scan_f(5), 0, Kind::fixed}, {SDL_SCANCODE_F6, scan_f(6), 0, Kind::fixed},
    {SDL_SCANCODE_F7, scan_f(7), 0, Kind::fixed}, {SDL_SCANCODE_F8, scan_f(8), 0, Kind::fixed},
    {SDL_SCANCODE_F9, scan_f(9), 0, Kind::fixed}, {SDL_SCANCODE_F10, scan_f(10), 0, Kind::fixed},
    {SDL_SCANCODE_F11, scan_f(11), 0, Kind::fixed}, {SDL_SCANCODE_F12, scan_f(12), 0, Kind::fixed},
    {SDL_SCANCODE_UP, scan_up, 0, Kind::fixed, true}, {SDL_SCANCODE_DOWN, scan_down, 0, Kind::fixed, true},
    {SDL_SCANCODE_LEFT, scan_left, 0, Kind::fixed, true}, {SDL_SCANCODE_RIGHT, scan_right, 0, Kind::fixed, true},
    {SDL_SCANCODE_HOME, scan_home, 0, Kind::fixed, true}, {SDL_SCANCODE_END, scan_end, 0, Kind::fixed, true},
    {SDL_SCANCODE_PAGEUP, scan_page_up, 0, Kind::fixed, true},
    {SDL_SCANCODE_PAGEDOWN, scan_page_down, 0, Kind::fixed, true},
    {SDL_SCANCODE_INSERT, scan_insert, 0, Kind::fixed, true},
    {SDL_SCANCODE_DELETE, scan_delete, 0, Kind::fixed, true},
    {SDL_SCANCODE_KP_ENTER, scan_enter, 13, Kind::fixed, true},
    {SDL_SCANCODE_KP_DIVIDE, scan_slash, '/', Kind::fixed, true},
    {SDL_SCANCODE_KP_MULTIPLY, scan_keypad_star, '*', Kind::fixed},
    {SDL_SCANCODE_KP_MINUS, scan_keypad_minus, '-', Kind::fixed},
    {SDL_SCANCODE_KP_PLUS, scan_keypad_plus, '+', Kind::fixed},

    {SDL_SCANCODE_KP_7, scan_home, '7', Kind::keypad}, {SDL_SCANCODE_KP_8, scan_up, '8', Kind::keypad},
    {SDL_SCANCODE_KP_9, scan_page_up, '9', Kind::keypad}, {SDL_SCANCODE_KP_4, scan_left, '4', Kind::keypad},
    {SDL_SCANCODE_KP_5, scan_keypad_5, '5', Kind::keypad}, {SDL_SCANCODE_KP_6, scan_right, '6', Kind::keypad},
    {SDL_SCANCODE_KP_1, scan_end, '1', Kind::keypad}, {SDL_SCANCODE_KP_2, scan_down, '2', Kind::keypad},
    {SDL_SCANCODE_KP_3, scan_page_down, '3', Kind::keypad}, {SDL_SCANCODE_KP_0, scan_insert, '0', Kind::keypad},
    {SDL_SCANCODE_KP_PERIOD, scan_delete, '.', Kind::keypad},

    {SDL_SCANCODE_LSHIFT, scan_left_shift, 0, Kind::modifier},
    {SDL_SCANCODE_RSHIFT, scan_right_shift, 0, Kind::modifier},
    {SDL_SCANCODE_LCTRL, scan_ctrl, 0, Kind::modifier},
    {SDL_SCANCODE_RCTRL, scan_ctrl, 0, Kind::modifier, true},
    {SDL_SCANCODE_LALT, scan_alt, 0, Kind::modifier},
    {SDL_SCANCODE_RALT, scan_alt, 0, Kind::modifier, true},
    {SDL_SCANCODE_CAPSLOCK, scan_caps_lock, 0, Kind::modifier},
    {SDL_SCANCODE_NUMLOCKCLEAR, scan_num_lock, 0, Kind::modifier},
    {SDL_SCANCODE_SCROLLLOCK, scan_scroll_lock, 0, Kind::modifier},
};
// clang-format on

bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

// Picks the base character first, then applies Ctrl, and only then Shift and Caps Lock. Ctrl
// returns before Shift is looked at, so Ctrl+Shift+C gives the same 3 as Ctrl+C.
std::uint8_t printable_character(const Entry& e, SDL_Keycode keycode, std::uint16_t mod) {
    if (mod & KMOD_ALT) return 0;  // Alt combinations come with no character
    // The user's layout decides the character where it gives a plain one; else the US key.
    char base = e.ch;
    // Only visible ASCII is taken from the layout. A key that gives ö (0xF6) falls outside the
    // range and keeps the US character of its position.
    if (keycode > 0x20 && keycode < 0x7F) {
        base = static_cast<char>(keycode);
        // Folded to lower case because the letter test and the arithmetic below work from 'a'; the
        // case is decided later from the modifiers.
        if (base >= 'A' && base <= 'Z') base = static_cast<char>(base - 'A' + 'a');
    }
    if (mod & KMOD_CTRL) {
        // Control codes count from 1 for 'a': 'c' - 'a' + 1 = 3.
        if (is_letter(base)) return static_cast<std::uint8_t>(base - 'a' + 1);
        // The few other keys with a control code; the rest give 0, so the key still arrives with
        // its scan code but no character.
        switch (base) {
            case '[': return 27;
            case '\\': return 28;
            case ']': return 29;
            case '6': return 30;
            case '-': return 31;
            default: return 0;
        }
    }
    const bool shift = (mod & KMOD_SHIFT) != 0;
    if (is_letter(base)) {
        // Shift and Caps Lock cancel each other: with both on, 'a' stays 'a'. Caps Lock touches
        // letters only, so the digit row ignores it.
        const bool upper = shift != ((mod & KMOD_CAPS) != 0);
        return static_cast<std::uint8_t>(upper ? base - 'a' + 'A' : base);
    }
    // The two strings are parallel: the position found in one indexes the other, so they must keep
    // the same order and length. Without Shift, or for a character not listed, the base passes
    // through unchanged.
    if (const auto at = shift ? unshifted_characters.find(base) : std::string_view::npos; at != std::string_view::npos)
        base = shifted_characters[at];
    return static_cast<std::uint8_t>(base);
}

// The order of the tests matters: Esc is settled before Alt, so Alt+Esc keeps 27 while Alt with
// any other fixed key gives 0. Function and arrow keys hold 0 in the table and end up with 0
// whatever the modifiers.
std::uint8_t fixed_character(const Entry& e, std::uint16_t mod) {
    if (e.ch == 27) return 27;
    if (mod & KMOD_ALT) return 0;
    if (e.ch == 13 && (mod & KMOD_CTRL)) return 10;
    if (e.ch == 8 && (mod & KMOD_CTRL)) return 127;
    if (e.ch == 9 && (mod & KMOD_SHIFT)) return 0;  // back-tab has a scan code only
    return static_cast<std::uint8_t>(e.ch);
}

}  // namespace

// Used for presses and releases alike; the host reads the character only for a press of a
// non-modifier key.
std::optional<MappedKey> map_sdl_key(SDL_Scancode scancode, SDL_Keycode keycode, std::uint16_t mod) {
    for (const Entry& e : table) {
        if (e.scancode != scancode) continue;
        MappedKey k;
        k.extended = e.extended;
        k.scan = e.scan;
        switch (e.kind) {
            case Kind::printable:
                // Looked up by the US character, not the layout's: on a German keyboard the key at
                // the US Y position sends the scan code of 'y' with the character 'z'. The result
                // is dereferenced unchecked, so every printable row with scan 0 needs a character
                // that key_for_character knows.
                if (k.scan == 0) k.scan = key_for_character(e.ch)->scan;
                k.character = printable_character(e, keycode, mod);
                break;
            case Kind::fixed: k.character = fixed_character(e, mod); break;
            case Kind::keypad: {
                // Num Lock types digits, Shift reverses it for the moment.
                const bool digits = ((mod & KMOD_NUM) != 0) != ((mod & KMOD_SHIFT) != 0);
                // With Num Lock on, keypad 7 gives '7'; adding Shift, Ctrl or Alt gives 0 and
                // leaves only the scan code of Home.
                k.character = digits && (mod & (KMOD_ALT | KMOD_CTRL)) == 0 ? static_cast<std::uint8_t>(e.ch) : 0;
                break;
            }
            // The flag makes the host send the bare scan code on a press instead of a key with a
            // character.
            case Kind::modifier: k.modifier = true; break;
        }
        return k;
    }
    // A position missing from the table; the host drops the event.
    return std::nullopt;
}

}  // namespace host
