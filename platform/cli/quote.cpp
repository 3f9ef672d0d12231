/*
 * Makes outside bytes harmless to print, or reports that they hold controls. quoted judges each
 * byte alone, so a non-ASCII character always comes out as \xNN, while printable and
 * holdsControlCharacter step over whole characters that printableSequence accepts. No state is
 * kept between calls.
 */
#include "cli/quote.h"

#include <cstdio>

namespace cli {

namespace {

void escape(std::string& out, unsigned char b) {
    // Room for four characters, such as \x1b, and the terminating null.
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\x%02x", b);
    out += esc;
}

// The length of the well-formed UTF-8 sequence of a printable character at the start of `s` (from U+00A0
// on: no C1 control, overlong form, surrogate or value past U+10FFFF), or 0.
size_t printableSequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : 2;
    if (b(0) < 0xC2 || b(0) > 0xF4 || s.size() < n) {
        return 0;
    }
    // Keeps the lead byte's payload bits: for E2 82 AC, n is 3 and the mask 0x0F, so cp goes 0x2,
    // 0x82, 0x20AC.
    char32_t cp = b(0) & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (b(i) & 0x3F);
    }
    // Indexed by n. Two bytes start at 0xA0, not 0x80, which turns the C1 controls away.
    const char32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return n;
}

} // namespace

std::string quoted(std::string_view text, size_t maxBytes) {
    std::string out = "'";
    // The limit counts input bytes, so the escaped output can be up to four times longer.
    const std::string_view shown = text.substr(0, maxBytes);
    for (const char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '\'' || c == '\\') {
            escape(out, b);
        } else {
            out += c;
        }
    }
    out += "'";
    if (shown.size() < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i++];
        } else if (const size_t n = b >= 0x80 ? printableSequence(text.substr(i)) : 0; n != 0) {
            out += text.substr(i, n);
            i += n;
        } else {
            // Only one byte is consumed, so a broken sequence cannot swallow what follows: E2 82
            // 41 gives \xe2\x82A.
            escape(out, b);
            i++;
        }
    }
    return out;
}

bool holdsControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // A byte 0x80-0x9F seen here is a stray, since accepted characters are skipped whole: the
        // 9B in C3 9B is never tested.
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
            return true;
        }
        const size_t n = b >= 0x80 ? printableSequence(text.substr(i)) : 0;
        if (n == 0 && b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return true; // U+0080-U+009F
        }
        i += n == 0 ? 1 : n;
    }
    return false;
}

} // namespace cli
