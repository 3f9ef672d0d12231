/*
 * Teaches expat the single-byte encodings it does not know by itself. The handler checks the
 * declared name against two lists and fills expat's table of 256 code points, one for each byte
 * value.
 */
#include "host/imagetool/dat_encoding.h"

#include <strings.h>

#include <iterator>

namespace hzn::host::imagetool {

namespace {

// windows-1252's 0x80..0x9F; the five bytes it leaves undefined stand for the control characters of
// their value, as web browsers read them.
constexpr int kWindows1252High[32] = {0x20ac, 0x81,   0x201a, 0x192,  0x201e, 0x2026, 0x2020, 0x2021,
                                      0x2c6,  0x2030, 0x160,  0x2039, 0x152,  0x8d,   0x17d,  0x8f,
                                      0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                      0x2dc,  0x2122, 0x161,  0x203a, 0x153,  0x9d,   0x17e,  0x178};

// Case is ignored, as XML asks for encoding names.
bool named(const XML_Char* name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (strcasecmp(name, n) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int XMLCALL singleByteEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    const bool windows = named(name, {"windows-1252", "cp1252", "x-cp1252"});
    if (!windows && !named(name, {"latin1", "latin-1", "iso8859-1", "iso_8859-1", "l1", "cp819"})) {
        // Expat then ends the parse with an unknown-encoding error.
        return XML_STATUS_ERROR;
    }
    for (int b = 0; b < 256; b++) {
        // Byte 0x80 becomes U+20AC in windows-1252 but stays U+0080 in Latin-1; 0xE9 is U+00E9 in
        // both.
        info->map[b] = windows && b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : b;
    }
    static_assert(std::size(kWindows1252High) == 0xA0 - 0x80);
    info->data = nullptr;
    // No converter is needed, because no entry of the map marks a multi-byte sequence.
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

} // namespace hzn::host::imagetool
