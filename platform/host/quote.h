// Outside input quoted in a message: short, and with every byte that is not printable ASCII escaped.
#pragma once
#include <string>
#include <string_view>

namespace hzn::host {

/// `text` between single quotes for a message: bytes outside printable ASCII (and the quote and backslash)
/// are written as \xNN, and a text longer than `maxBytes` is cut there, followed by "..." and its length.
std::string quoted(std::string_view text, size_t maxBytes = 40);

} // namespace hzn::host
