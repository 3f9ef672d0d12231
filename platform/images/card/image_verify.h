// Verifying card image bytes in one sequential read: the card's own checks (header, size, part structure,
// padding, every hashed region) and the digests of each form of the image that is asked for.
#pragma once
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "images/card/card_checks.h"
#include "images/card/form_digests.h"
#include "images/reading/image_source.h"
#include "images/reading/split_image.h"

namespace cardimages {

struct ImageVerdict {
    CardAnalysis analysis;
    std::vector<Check> checks; ///< The failed ones first.
    size_t failed = 0;
    std::vector<FormDigests> forms; ///< forms[0] is the image as it is.
    Digests digests;                ///< forms[0]'s: the image as it is.
    bool ok = false;                ///< Every check passed.
};

/// Told of the 0xFF padding hashed for forms longer than the file: `planned` once with its length, then
/// `hashed` with each chunk's (either may be unset).
struct PaddingWatch {
    std::function<void(std::uint64_t)> planned, hashed;
};

/// Opens the image `path` into `src`, in any form it is stored in, and reads its headers (analyzeImage).
/// When it cannot be read, says so on `err` ("carddump: PATH: cannot be read: ...", with the read that
/// failed) and returns false.
bool openImage(ImageSource& src, const std::string& path, CardAnalysis& a, std::ostream& err);

/// Verifies the image `file` (every byte as on disk), whose part files are `parts` (with their sizes; one
/// part for a single file; any parts left over from another dump after those `file` holds, which fail the
/// parts check) and whose card starts after `keyArea` bytes (0, or kKeyAreaSize when a key area
/// comes first), and computes the forms `policy` asks for. `progressLabel` names the work on the progress
/// line when `showProgress`; `padding` hears of the padding hashed. False and a message when the image
/// cannot be read.
bool verifyImage(hzn::format::ByteSource& file, std::uint64_t keyArea, const std::vector<ImagePart>& parts,
                 const FormPolicy& policy, const std::string& progressLabel, bool showProgress,
                 ImageVerdict& out, std::string& err, const PaddingWatch& padding = {});

/// The same over `analysis`, the caller's analysis of the bytes past the key area (offsets in it are card
/// offsets: file offset - keyArea).
bool verifyImage(hzn::format::ByteSource& file, std::uint64_t keyArea, CardAnalysis analysis,
                 const std::vector<ImagePart>& parts, const FormPolicy& policy,
                 const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err,
                 const PaddingWatch& padding = {});

} // namespace cardimages
