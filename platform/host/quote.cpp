/*
 * Builds a single-quoted copy of a text with unsafe bytes escaped and long input cut.
 */
#include "host/quote.h"

#include <cstdio>

namespace hzn::host {

std::string quoted(std::string_view text, size_t maxBytes) {
    std::string out = "'";
    const std::string_view shown = text.substr(0, maxBytes);
    for (const char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '\'' || c == '\\') {
            // Four characters and the terminating null: a line feed becomes \x0a. The cut counts
            // input bytes, so escapes can lengthen the result.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    out += "'";
    if (shown.size() < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace hzn::host
