#include "images/dat/dat_match.h"

#include "images/dat/dat_nearest.h"

namespace cardimages {

namespace {

/// The DAT result a report shows: the first DAT's whose entry a form matched, or when none matched, the
/// nearest entries of every DAT.
DatResult shownMatch(const CollectionMatch& m) {
    DatResult shown;
    for (size_t i = 0; i < m.results.size(); i++) {
        if (m.results[i].match) {
            return m.results[i];
        }
        shown.nearest.insert(shown.nearest.end(), m.results[i].nearest.begin(), m.results[i].nearest.end());
    }
    return shown;
}

} // namespace

ImageMatch matchImage(const DatCollection& dats, const ImageVerdict& v, const std::string& fileName) {
    ImageMatch m;
    m.perDat = dats.match(v.forms, fileName, nearHintsOf(v.analysis));
    m.shown = shownMatch(m.perDat);
    return m;
}

} // namespace cardimages
