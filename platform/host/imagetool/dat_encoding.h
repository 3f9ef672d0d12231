// The single-byte encodings DAT files are written in beyond those the XML parser knows (UTF-8, UTF-16,
// ISO-8859-1, US-ASCII): windows-1252 and the other names ISO-8859-1 goes by.
#pragma once
#include <expat.h>

namespace hzn::host::imagetool {

/// An unknown-encoding handler for expat: fills `info` for the encodings above, refuses the others.
int XMLCALL singleByteEncoding(void* data, const XML_Char* name, XML_Encoding* info);

} // namespace hzn::host::imagetool
