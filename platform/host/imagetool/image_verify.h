// Verifying card image bytes in one sequential read: the card's own checks (header, size, part structure,
// padding, every hashed region), the whole-image digests and, with a DAT, the entry they match.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/imagetool/card_checks.h"
#include "host/imagetool/dat_file.h"
#include "host/imagetool/digests.h"
#include "host/imagetool/split_image.h"

namespace hzn::host::imagetool {

struct ImageVerdict {
    CardAnalysis analysis;
    std::vector<Check> checks; ///< The failed ones first.
    size_t failed = 0;
    Digests digests;
    std::optional<DatResult> dat; ///< Set when a DAT was given.
    bool ok = false;              ///< Every check passed and, with a DAT, an entry matched.
};

/// Opens the image `path` (with its part files) and reads its headers. When it cannot be read, says so on
/// `err` ("carddump: PATH: cannot be read: ...") and returns false.
bool openImage(const std::string& path, SplitImage& img, CardAnalysis& a, std::ostream& err);

/// Verifies the image `src`, whose part files are `parts` (with their sizes; one part for a single file).
/// `progressLabel` names the work on the progress line when `showProgress`. False and a message when the
/// image cannot be read.
bool verifyImage(format::ByteSource& src, const std::vector<ImagePart>& parts, const DatRoms* dat,
                 const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err);

} // namespace hzn::host::imagetool
