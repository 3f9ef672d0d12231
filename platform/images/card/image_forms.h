// The forms a card image takes in collections, and the digests of each: an image as it is on disk, and the
// same card trimmed, padded to its full size, with its certificate blanked or without its key area (or
// several of these at once). DAT files list one form of each card; check computes the others from the
// same read, so that any of them can match.
#pragma once
#include <string>
#include <vector>

#include "images/card/digests.h"

namespace cardimages {

/// What a form changed of the image on disk.
enum class FormChange {
    Trimmed,            ///< cut at the valid data end
    Full,               ///< padded with 0xFF to the card's full image size
    CertificateBlanked, ///< the 0x200 certificate bytes as 0xFF
    KeyAreaRemoved,     ///< without the 0x1000 bytes in front of the card header
};

/// "trimmed", "full", "certificate blanked", "key area removed": the names output shows (form_names.h).
const char* formChangeName(FormChange c);

/// One form: what it changed (empty for the image as it is, in FormChange's order otherwise), its size and
/// its digests.
struct FormDigests {
    std::vector<FormChange> changes;
    std::uint64_t size = 0;
    Digests digests;
};

/// "as is" for no change, else the changes' names joined by ", ": how text output names a form.
inline std::string formName(const std::vector<FormChange>& changes) {
    if (changes.empty()) {
        return "as is";
    }
    std::string s;
    for (FormChange c : changes) {
        s += (s.empty() ? "" : ", ") + std::string(formChangeName(c));
    }
    return s;
}

} // namespace cardimages
