/*
 * Holds the terminal's keys in one static table and derives everything else from it. On first use
 * the table's bindings are spread into two arrays indexed by byte, one for typed bytes and one for
 * the final bytes of cursor sequences, and decoding a key is then a single array access. The
 * legend and the help list walk the same rows in table order, so a change to a row reaches all of
 * them.
 */
#include "host/key_map.h"

#include <array>

#include "cli/command_line.h"
#include "hzn/hid.h"

namespace hzn::host {

namespace {

using Sends = KeyBinding::Sends;
using Kind = KeyEvent::Kind;

// A single key is a range of one, with first and last equal.
KeyBinding byte(char c, KeyEvent ev) {
    return {Sends::Byte, c, c, ev};
}
KeyBinding press(char c, u64 button) {
    return byte(c, {Kind::Buttons, button, 0});
}
// The final byte is looked up apart from typed bytes, so a cursor key ending in 'A' cannot clash
// with the letter key.
KeyBinding cursor(char final, u64 button) {
    return {Sends::CursorKey, final, final, {Kind::Buttons, button, 0}};
}

const std::vector<KeyRow>& rows() {
    static const std::vector<KeyRow> table = {
        {"arrow keys",
         "left stick: up/down move the selection",
         "arrows",
         {cursor('A', KEY_LSTICK_UP), cursor('B', KEY_LSTICK_DOWN), cursor('C', KEY_LSTICK_RIGHT),
          cursor('D', KEY_LSTICK_LEFT)}},
        {"Enter",
         "A: run the selected row",
         "Enter:A",
         {press('\r', KEY_A), press('\n', KEY_A), cursor('M', KEY_A)}},
        {"Escape, Backspace",
         "B: back / quit from the main menu / cancel a dump at its next progress point",
         "Esc:B",
         {press(0x1B, KEY_B), press(0x7F, KEY_B), press(0x08, KEY_B)}},
        {"`+` (or `=`)", "PLUS: quit", "+:PLUS", {press('+', KEY_PLUS), press('=', KEY_PLUS)}},
        {"`e`", "eject the card, or insert it again", "e:card", {byte('e', {Kind::ToggleCard, 0, 0})}},
        {"`x` `y`", "X, Y", "x y", {press('x', KEY_X), press('y', KEY_Y)}},
        {"`-`", "MINUS", "-", {press('-', KEY_MINUS)}},
        {"`[` `]` `{` `}`",
         "L, R, ZL, ZR",
         "[]",
         {press('[', KEY_L), press(']', KEY_R), press('{', KEY_ZL), press('}', KEY_ZR)}},
        {"`w` `a` `s` `d`",
         "d-pad up, left, down, right (they do not move the selection)",
         "wasd",
         {press('w', KEY_DUP), press('a', KEY_DLEFT), press('s', KEY_DDOWN), press('d', KEY_DRIGHT)}},
        {"`i` `j` `k` `l`",
         "right stick up, left, down, right",
         "ijkl",
         {press('i', KEY_RSTICK_UP), press('j', KEY_RSTICK_LEFT), press('k', KEY_RSTICK_DOWN),
          press('l', KEY_RSTICK_RIGHT)}},
        {"`n` `m`", "left and right stick clicks", "", {press('n', KEY_LSTICK), press('m', KEY_RSTICK)}},
        {"`,` `.`", "SL, SR", "", {press(',', KEY_SL), press('.', KEY_SR)}},
        {"`0`-`9`",
         "insert card N of the `--card` list",
         "",
         {{Sends::Byte, '0', '9', {Kind::InsertCard, 0, 0}}}},
        {"Ctrl-L", "redraw", "", {byte(0x0C, {Kind::Redraw, 0, 0})}},
        {"Ctrl-C",
         "ask the program to quit (a dump in progress runs to its end); twice: stop at once",
         "",
         {byte(0x03, {Kind::Interrupt, 0, 0})}},
    };
    return table;
}

// The key map turned around: the event for each byte a key can send.
struct Lookup {
    // An empty entry is an unbound key. With 256 entries, a character cast to u8 is a valid index
    // without a range check.
    std::array<std::optional<KeyEvent>, 256> byte, cursorKey;
};

const Lookup& lookup() {
    static const Lookup l = [] {
        Lookup made;
        for (const KeyRow& row : rows()) {
            for (const KeyBinding& b : row.bindings) {
                // The counter is an int because a u8 would wrap at 255 and never pass a range
                // ending there; the casts keep characters above 0x7F from turning negative.
                for (int c = u8(b.first); c <= u8(b.last); ++c) {
                    // Each byte gets its own copy of the event, and a byte bound twice keeps the
                    // later binding.
                    KeyEvent ev = b.event;
                    if (ev.kind == Kind::InsertCard) {
                        // In the range '0' to '9' the key '7' adds 7 to card 0 and so inserts card
                        // 7.
                        ev.card += size_t(c - u8(b.first));
                    }
                    (b.sends == Sends::Byte ? made.byte : made.cursorKey)[size_t(c)] = ev;
                }
            }
        }
        return made;
    }();
    return l;
}

std::string withoutMarkup(std::string_view markdown) {
    std::string plain;
    for (char c : markdown) {
        // "`+` (or `=`)" becomes "+ (or =)".
        if (c != '`') {
            plain += c;
        }
    }
    return plain;
}

} // namespace

std::span<const KeyRow> keyMap() {
    return rows();
}

std::optional<KeyEvent> keyEvent(KeyBinding::Sends sends, char c) {
    // Cursor final bytes are matched as they are, before the case folding below.
    if (sends == Sends::CursorKey) {
        return lookup().cursorKey[u8(c)];
    }
    // Capitals are folded to lower case, so 'X' finds the row of 'x'. Letter keys must therefore
    // be listed in lower case in the table; a capital there would never be found.
    if (c >= 'A' && c <= 'Z') {
        c = char(c - 'A' + 'a');
    }
    return lookup().byte[u8(c)];
}

const std::string& keyLegend() {
    static const std::string legend = [] {
        std::string joined;
        for (const KeyRow& row : rows()) {
            // Rows without a legend word are skipped before the blank is added, so they leave no
            // double gap.
            if (!row.legend.empty()) {
                joined += (joined.empty() ? "" : " ") + std::string(row.legend);
            }
        }
        return joined;
    }();
    return legend;
}

std::string keyHelp() {
    std::string out;
    for (const KeyRow& row : rows()) {
        out += cli::optionHelpEntry(withoutMarkup(row.keys), "", withoutMarkup(row.does));
    }
    return out;
}

} // namespace hzn::host
