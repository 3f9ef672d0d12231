// The terminal's key map: every key the front end knows, in one table that the key decoder, the legend
// row, --help and README's key table are made from.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/types.h"

namespace hzn::host {

struct KeyEvent {
    enum class Kind {
        Buttons,    ///< a press of `buttons`, held for one scan
        ToggleCard, ///< eject the card, or insert it again
        InsertCard, ///< insert card number `card` (counted from 0)
        Interrupt,  ///< Ctrl-C
        Redraw,     ///< Ctrl-L
    } kind = Kind::Buttons;
    u64 buttons = 0;
    size_t card = 0;
    bool operator==(const KeyEvent&) const = default;
};

/// What a key sends, and the event it stands for.
struct KeyBinding {
    enum class Sends {
        Byte,      ///< one byte (letters in either case)
        CursorKey, ///< a cursor key's escape sequence (CSI or SS3) ending in this byte
    } sends = Sends::Byte;
    char first = 0, last = 0; ///< the bytes, a range; InsertCard counts its card from `first`
    KeyEvent event;
};

/// One line of the key map: a group of keys with one explanation.
struct KeyRow {
    std::string_view keys;   ///< the keys, as README's table writes them (Markdown)
    std::string_view does;   ///< what they do
    std::string_view legend; ///< the legend row's word for them, or empty when the legend leaves them out
    std::vector<KeyBinding> bindings;
};

/// The key map, in the order the legend, --help and README list it.
std::span<const KeyRow> keyMap();

/// The event for a byte typed on its own, or for a cursor key's final byte; nothing for an unbound key.
std::optional<KeyEvent> keyEvent(KeyBinding::Sends sends, char c);

/// The main keys, as the legend row shows them.
const std::string& keyLegend();

/// --help's list of the keys: one line per row of the key map.
std::string keyHelp();

} // namespace hzn::host
