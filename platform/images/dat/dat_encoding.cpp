/*
 * Turns bytes of text into code points and UTF-8 along two separate paths. Expat calls
 * singleByteEncoding when it meets an encoding name it does not know, and gets a map of 256 code
 * points to decode with by itself. utf8Text instead walks over text with utf8At, copies what is
 * well formed, and has putUtf8 write the bytes that are not. Both paths read 0x80..0x9F through
 * the same table, so such a byte means the same in either.
 */
#include "images/dat/dat_encoding.h"

#include <strings.h>

#include <iterator>

namespace cardimages {

namespace {

// windows-1252's 0x80..0x9F; the five bytes it leaves undefined stand for the control characters of
// their value, as web browsers read them.
constexpr int kWindows1252High[32] = {0x20ac, 0x81,   0x201a, 0x192,  0x201e, 0x2026, 0x2020, 0x2021,
                                      0x2c6,  0x2030, 0x160,  0x2039, 0x152,  0x8d,   0x17d,  0x8f,
                                      0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                      0x2dc,  0x2122, 0x161,  0x203a, 0x153,  0x9d,   0x17e,  0x178};

bool named(const XML_Char* name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (strcasecmp(name, n) == 0) {
            return true;
        }
    }
    return false;
}

// Three bytes are the longest form needed, as the largest value passed in is 0x2122 from the table
// above. For example 0x20AC becomes E2 82 AC.
void putUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

int XMLCALL singleByteEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    const bool windows = named(name, {"windows-1252", "cp1252", "x-cp1252"});
    if (!windows && !named(name, {"latin1", "latin-1", "iso8859-1", "iso_8859-1", "l1", "cp819"})) {
        return XML_STATUS_ERROR;
    }
    for (int b = 0; b < 256; b++) {
        // A non-negative entry tells expat that the byte is a whole character with that code
        // point, so no convert function is needed below.
        info->map[b] = windows && b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : b;
    }
    static_assert(std::size(kWindows1252High) == 0xA0 - 0x80);
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

size_t utf8At(std::string_view s, size_t i, std::uint32_t& cp) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    // The length is checked before the byte is read, so a sequence cut off by the end of the text
    // is refused.
    auto cont = [&](size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return i + k < s.size() && static_cast<std::uint8_t>(s[i + k]) >= lo &&
               static_cast<std::uint8_t>(s[i + k]) <= hi;
    };
    auto bits = [&](size_t k) { return std::uint32_t(static_cast<std::uint8_t>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // 0xC0 and 0xC1 could only begin overlong forms of values below 0x80, so the range starts at
    // 0xC2.
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = std::uint32_t(b & 0x1F) << 6 | bits(1);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would be a surrogate.
        const std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            cp = std::uint32_t(b & 0x0F) << 12 | bits(1) << 6 | bits(2);
            return 3;
        }
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F
        // would pass U+10FFFF.
        const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            cp = std::uint32_t(b & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3);
            return 4;
        }
    }
    return 0;
}

std::string utf8Text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        if (const size_t n = utf8At(s, i, cp); n != 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // Just one byte is used up, so the next one is tried again as the start of a sequence: E9
        // 41 gives C3 A9 and then 41.
        const auto b = static_cast<std::uint8_t>(s[i++]);
        putUtf8(out, b >= 0x80 && b < 0xA0 ? std::uint32_t(kWindows1252High[b - 0x80]) : b);
    }
    return out;
}

} // namespace cardimages
