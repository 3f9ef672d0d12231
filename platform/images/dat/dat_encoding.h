// The single-byte encodings DAT files are written in beyond those the XML parser knows (UTF-8, UTF-16,
// ISO-8859-1, US-ASCII): windows-1252 and the other names ISO-8859-1 goes by; and UTF-8 as DAT text must be.
#pragma once
#include <expat.h>

#include <string>
#include <string_view>

#include <cstdint>

namespace cardimages {

/// An unknown-encoding handler for expat: fills `info` for the encodings above, refuses the others.
int XMLCALL singleByteEncoding(void* data, const XML_Char* name, XML_Encoding* info);

/// The length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when it is not one
/// (overlong forms, surrogates and values past U+10FFFF are not).
size_t utf8At(std::string_view s, size_t i, std::uint32_t& cp);

/// `s` in UTF-8: as it is when it is UTF-8, else each byte that is not part of a well-formed sequence read
/// as windows-1252 (the text of a DAT with no declared encoding, written on an older system).
std::string utf8Text(std::string_view s);

} // namespace cardimages
