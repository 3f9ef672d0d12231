// How an entry of a DAT near an image that matches nothing differs from it, said as a form of the image
// (the certificate, a size short of the entry, the full or trimmed form, a key area), not only as digests.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "images/card/card_checks.h"
#include "images/card/image_forms.h"

namespace cardimages {

/// What is known of an image beyond its forms' digests: whether its certificate is blanked, its key area's
/// size (0 for none), and the sizes of its trimmed and full forms as the image is (key area included; 0
/// when unknown).
struct NearHints {
    bool certificateBlanked = false;
    std::uint64_t keyArea = 0;
    std::uint64_t trimmedSize = 0;
    std::uint64_t fullSize = 0;
};

/// The hints the analysis of an image gives.
NearHints nearHintsOf(const CardAnalysis& a);

/// At most this many nearest entries are named.
constexpr size_t kMaxNearest = 3;

/// What differs between an entry of size `entrySize` (nullopt when it gives none) whose digests
/// `digestsDiffer` from the form compared, and the image of `forms` (forms[0] the image as it is): "the
/// entry may have the card's certificate, which this image has blanked", "this image is 512 bytes short of
/// the entry", "the entry is the full form", ... joined by "; ", or "" when nothing of the form tells.
std::string formDifference(std::optional<std::uint64_t> entrySize, const std::vector<FormDigests>& forms,
                           const NearHints& hints, bool digestsDiffer);

} // namespace cardimages
