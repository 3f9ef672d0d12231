// `carddump extract`: copies files out of a card image as DIR/PARTITION/FILE. Names come from the card: one
// that is not a plain file name is refused, and nothing is created but through DIR's own descriptor, never
// following a link. Each file appears under its name only complete (written unnamed or under a temporary
// name, synced, then named without replacing anything), its hashed region checked as it is copied; an
// existing file is left alone, and counts as extracted only when it is byte-identical.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace cardimages {

struct ExtractOptions {
    std::vector<std::string> names; ///< "secure", "secure/program.dat"; every file when empty
    std::string output;             ///< DIR, created when missing
    bool quiet = false;
};

/// Returns 0 when every file was written (or found identical) and every check passed; 1 when a check
/// failed (the file is still written) or a name from the card is not a plain file name (that file is not
/// written); 2 when the image cannot be read, a file cannot be written or differs from the one there, or
/// a name selects nothing. SIGINT, SIGTERM and SIGHUP remove the file being written and exit with 128 +
/// the signal.
int runExtract(const std::string& path, const ExtractOptions& opts, std::ostream& out, std::ostream& err);

} // namespace cardimages
