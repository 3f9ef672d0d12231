// `carddump check`: verifies card images (the card's own hashes, the header's consistency, the part
// structure), prints their whole-image digests and, with a DAT file, the entry they match.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hzn::host::imagetool {

struct CheckOptions {
    std::optional<std::string> dat;
    bool json = false;
    bool quiet = false;
};

/// Checks each image in turn. Returns 0 when every check passed (and, with a DAT, every image matched an
/// entry), 1 when a check failed or nothing matched, 2 when an image or the DAT could not be read.
int runCheck(const std::vector<std::string>& images, const CheckOptions& opts, std::ostream& out,
             std::ostream& err);

} // namespace hzn::host::imagetool
