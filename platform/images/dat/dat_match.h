// check's match stage: what one image's verdict is to the DATs it is checked against, per DAT and as the
// image's report shows it. Kept beside the verdict, never in it: a verdict (and the cache's copy of it)
// says only what the image's bytes say.
#pragma once
#include <string>

#include "images/card/image_verify.h"
#include "images/dat/dat_collection.h"

namespace cardimages {

struct ImageMatch {
    CollectionMatch perDat; ///< per DAT: its result and every entry a form matched
    /// The result a report shows: the first DAT's whose entry a form matched, or when none matched, the
    /// nearest entries of every DAT.
    DatResult shown;
    bool matched() const { return shown.match.has_value(); }
};

/// Matches the forms of `v`, an image whose first part is `fileName`, against every DAT of `dats`. Const
/// on `dats`: called on any thread.
ImageMatch matchImage(const DatCollection& dats, const ImageVerdict& v, const std::string& fileName);

} // namespace cardimages
