// clrmamepro's text DAT format: blocks of a name and "( ... )" holding names and values, a value a word, a
// "quoted string" or a block of its own:
//     clrmamepro ( name "NAME" description "..." version 20240101 )
//     game ( name "GAME" rom ( name "ROM" size 1234 crc 89abcdef md5 ... sha1 ... ) )
// The first clrmamepro (or emulator) block is the header; game, machine and resource blocks hold the rom
// entries, named after the game's name given before them. Text that is not UTF-8 is read as windows-1252.
// The text is read as a stream, as the XML DATs are: a word, a string and the nesting are bounded, so
// memory follows the entries kept.
#pragma once
#include <memory>
#include <string_view>

#include "images/dat/dat_entry.h"

namespace cardimages {

/// A DAT's text fed in pieces, the last with `last` set; false and a message when it is malformed.
class DatFeed {
  public:
    virtual ~DatFeed() = default;
    virtual bool feed(std::string_view piece, bool last, std::string& err) = 0;
    virtual const DatHeader& header() const = 0;
};

/// Whether a DAT whose text begins with `start` is in the text format: its first word is followed by "(".
bool isTextDat(std::string_view start);

/// A parser of the text format that adds the entries to `out` (and notes what it leaves out in `notes`).
std::unique_ptr<DatFeed> textDatParser(DatRoms& out, DatNotes* notes);

} // namespace cardimages
