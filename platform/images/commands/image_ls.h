// `carddump ls`: a card image's partitions and files, each with its size, where its bytes lie in the image
// file, its hashed region and whether that region checks (only the regions listed are read).
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace cardimages {

/// Lists the partitions and files `names` selects ("secure", "secure/program.dat"; all when empty).
/// Returns 0 when listed and every check of what is listed passed, 1 when one failed or the file is not a
/// card image, 2 when the image cannot be read or a name selects nothing.
int runLs(const std::string& path, const std::vector<std::string>& names, bool json, std::ostream& out,
          std::ostream& err);

} // namespace cardimages
