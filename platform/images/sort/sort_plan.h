// sort's plan stage: from what check found of one image, where it goes. Only an image whose verdict is
// `have` is sorted, to OUT/DAT/ROM for every DAT one of its forms matched (but those where it is a
// duplicate): DAT the DAT's name, ROM the entry's rom name, each of which must be a plain file name. The
// rest is left where it is, with its verdict.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "images/card/digests.h"
#include "images/card/image_forms.h"
#include "images/check/check_stage.h"
#include "images/dat/dat_file.h"

namespace cardimages {

enum class SortMode {
    Copy, ///< every source left as it is
    Move, ///< a source removed once its outputs are durable
    Link, ///< a hard link where the bytes are the source's own, else a copy
};
enum class SortForm {
    Dat,  ///< the form the entry matched
    AsIs, ///< the image's bytes as they are (its parts joined)
};

/// "copy", "move", "link"; "dat", "as-is".
const char* sortModeName(SortMode m);
const char* sortFormName(SortForm f);

/// One output of an image.
struct SortTarget {
    std::string dat;              ///< the DAT's name: the directory in OUT
    DatRom rom;                   ///< the entry matched; its name is the file's in OUT/DAT
    std::vector<FormChange> form; ///< the form written, of the image as it is
    std::uint64_t size = 0;       ///< its bytes
    Digests expected;             ///< what its digests must be ("" where nothing says)
    std::string refused;          ///< why DAT or ROM cannot name a file ("" when they can)
};

struct SortPlan {
    std::vector<SortTarget> targets;
    /// Why the image is left where it is when it has no target: its verdict, or "duplicate of PATH".
    std::string left;
};

/// Whether `name` may name a file or directory of OUT: one plain name (not "", "." or "..", no "/", no
/// control character) of at most 255 bytes. False and why otherwise.
bool outputName(const std::string& name, std::string& why);

/// Where the image `c` goes, in `form`.
SortPlan planSort(const CheckedImage& c, const DatCollection& dats, SortForm form);

/// The strongest digest `d` gives (SHA-256, SHA-1, MD5, CRC32), or nothing.
std::optional<DigestKind> strongestDigest(const Digests& d);

} // namespace cardimages
