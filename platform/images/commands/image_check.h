// `carddump check`: verifies card images (the card's own hashes, the header's consistency, the part
// structure), prints their whole-image digests and, with a DAT file, the entry they match; several images at
// once on a few threads, their results in the order given, then a summary.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cardimages {

class CheckRenderer;

enum class CheckFormat {
    Text,  ///< a verdict per image, then the summary
    Json,  ///< one document: an object for one image, a list for several; no summary
    Jsonl, ///< one line of JSON per image, then {"summary": {...}}
    Csv,   ///< a header row, then one row per image
};

/// The most images checked at once: each keeps about two processors busy and takes up to some 25 MiB, so
/// that more would outrun any machine's processors while their memory adds up.
constexpr unsigned kMaxJobs = 64;

struct CheckOptions {
    std::vector<std::string> dats;     ///< DAT files, or directories of them
    std::optional<std::string> cache;  ///< the cache of verdicts (an SQLite database)
    std::optional<std::string> fixdat; ///< where the DATs' missing entries are written
    CheckFormat format = CheckFormat::Text;
    bool quiet = false;
    bool verbose = false;  ///< every image's block of text, not a line each
    unsigned jobs = 0;     ///< 0: defaultJobs()
    bool formsAll = false; ///< every form, not only those of a DAT entry's size
};

/// How many images check reads at once unless told: the processors this process may run on, halved (an
/// image keeps about two busy: its four digests, its read and the card's own hashes), at least one.
unsigned defaultJobs();

/// Checks each image. Returns 0 when every image's verdict is `have` (`ok` without a DAT), 1 when one is
/// `bad` (a check failed, or it changed while it was read) or `unknown` (no entry matched), 2 when an image
/// or the DAT could not be read, and 128 + N when signal N stopped it (after the results and summary of the
/// images checked until then).
int runCheck(const std::vector<std::string>& images, const CheckOptions& opts, std::ostream& out,
             std::ostream& err);

/// The same, each image and the end of the run given to `renderer` in place of the one `opts.format`
/// names: find, then each image's verdict (from the cache or a read), then what it matches, then the
/// renderer. The status does not depend on the renderer.
int runCheck(const std::vector<std::string>& images, const CheckOptions& opts, CheckRenderer& renderer,
             std::ostream& err);

} // namespace cardimages
