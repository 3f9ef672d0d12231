// Outside input in a message: names from a card or a DAT and paths the user typed can hold any byte, and
// none of them may reach the terminal as a control sequence.
#pragma once
#include <string>
#include <string_view>

namespace cli {

/// `text` between single quotes for a message: bytes outside printable ASCII (and the quote and backslash)
/// are written as \xNN, and a text longer than `maxBytes` is cut there, followed by "..." and its length.
std::string quoted(std::string_view text, size_t maxBytes = 40);

/// `text` as it may be shown on a terminal: printable ASCII and well-formed UTF-8 of printable characters
/// stay as they are; every other byte (C0 controls, DEL, the C1 controls U+0080-U+009F, bytes that are not
/// well-formed UTF-8) is written as \xNN. Printable text comes back unchanged, so it may be applied again.
std::string printable(std::string_view text);

/// Whether `text` holds a control character: a C0 control, DEL, a C1 control encoded in UTF-8
/// (U+0080-U+009F), or a byte 0x80-0x9F outside well-formed UTF-8, which a terminal may take as a C1
/// control (0x9B opens a control sequence as ESC [ does).
bool holdsControlCharacter(std::string_view text);

} // namespace cli
