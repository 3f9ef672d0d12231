#include "images/dat/dat_nearest.h"

#include <algorithm>

#include "cardformat/card_layout.h"

namespace cardimages {

namespace {

// What a form of the image changed, as the entry having it.
std::string entryHas(FormChange c) {
    switch (c) {
    case FormChange::Trimmed:
        return "the entry is the trimmed form";
    case FormChange::Full:
        return "the entry is the full form";
    case FormChange::CertificateBlanked:
        return "the entry has the certificate blanked";
    case FormChange::KeyAreaRemoved:
        return "the entry has no key area in front";
    }
    return "";
}

std::string bytes(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void add(std::string& said, const std::string& what) {
    said += (said.empty() ? "" : "; ") + what;
}

} // namespace

NearHints nearHintsOf(const CardAnalysis& a) {
    NearHints h;
    h.certificateBlanked = a.certificate == CertificateState::Blanked;
    h.keyArea = a.keyArea;
    if (a.header) {
        h.trimmedSize = a.dataEnd + a.keyArea;
        if (const hzn::format::CardSizeCode* code = hzn::format::findCardSizeCode(a.header->cardSize)) {
            h.fullSize = code->fullImageSize + a.keyArea;
        }
    }
    return h;
}

namespace {

// What the entry's size says of it against the image of `forms`: the form of that size, or how far apart
// the two are.
std::string sizeDifference(std::uint64_t entrySize, const std::vector<FormDigests>& forms,
                           const NearHints& hints) {
    const std::uint64_t size = forms[0].size;
    std::string said;
    const auto sameSize =
        std::find_if(forms.begin(), forms.end(), [&](const FormDigests& f) { return f.size == entrySize; });
    if (sameSize != forms.end()) {
        for (const FormChange c : sameSize->changes) {
            add(said, entryHas(c));
        }
        return said;
    }
    // An incomplete image lacks bytes, whatever the entry's form; else the entry may be the full or the
    // trimmed form, with or without the key area in front, though no form of that size was hashed.
    const bool incomplete = size < hints.trimmedSize;
    for (const auto& [formSize, change] :
         {std::pair(hints.fullSize, FormChange::Full), std::pair(hints.trimmedSize, FormChange::Trimmed)}) {
        if (!incomplete && formSize != 0 &&
            (entrySize == formSize || entrySize + hints.keyArea == formSize)) {
            add(said, entryHas(change));
            if (hints.keyArea != 0 && entrySize + hints.keyArea == formSize) {
                add(said, entryHas(FormChange::KeyAreaRemoved));
            }
            return said;
        }
    }
    if (!incomplete && hints.keyArea == 0 && entrySize == size + hzn::format::kKeyAreaSize) {
        return "the entry has a key area (" + bytes(hzn::format::kKeyAreaSize) + ") in front";
    }
    if (entrySize != size) {
        return "this image is " + bytes(entrySize > size ? entrySize - size : size - entrySize) +
               (entrySize > size ? " short of the entry" : " longer than the entry");
    }
    return "";
}

} // namespace

std::string formDifference(std::optional<std::uint64_t> entrySize, const std::vector<FormDigests>& forms,
                           const NearHints& hints, bool digestsDiffer) {
    std::string said;
    if (forms.empty()) {
        return said;
    }
    if (entrySize) {
        said = sizeDifference(*entrySize, forms, hints);
    }
    // A blanked certificate cannot be put back: no form of the image has it, and an entry of a form's size
    // whose digests differ may be the image with it.
    const bool formSized = !entrySize || std::any_of(forms.begin(), forms.end(), [&](const FormDigests& f) {
        return f.size == *entrySize;
    });
    if (hints.certificateBlanked && digestsDiffer && formSized) {
        add(said, "the entry may have the card's certificate, which this image has blanked");
    }
    return said;
}

} // namespace cardimages
