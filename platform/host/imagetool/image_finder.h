// Finding the card images among the paths a user gives: a file is an image as it is (with its parts); a
// directory is walked, and the images in it are told by their bytes, whatever their names. The parts of a
// split image (game.xci1.., name.xc1.., the 00, 01.. of a folder) are found with their first part, never
// as images of their own.
#pragma once
#include <string>
#include <vector>

#include "host/imagetool/image_source.h"

namespace hzn::host::imagetool {

/// Directories nested deeper than this below a given directory are not walked (an error says so).
constexpr size_t kMaxWalkDepth = 128;

struct FoundImages {
    std::vector<ImageLocation>
        images;         ///< In the order of the paths given, sorted by name within a directory.
    size_t skipped = 0; ///< Files of the walked directories that are not images.
    /// What could not be read ("PATH: cannot open: ..."), the paths as raw bytes (shown escaped).
    std::vector<std::string> errors;
};

/// Walks `paths`: a file (or a link to one) is an image, its parts probed beside it; a directory (links to
/// them included, as given) is walked recursively without following links to directories, taking the
/// files whose first bytes hold a card header (at 0x100, or at 0x1100 behind a key area) or a partition
/// header (at 0); a directory whose part 00 holds one is an image in the folder form. Reads at most
/// kSniffSize bytes of each file.
FoundImages findImages(const std::vector<std::string>& paths);

} // namespace hzn::host::imagetool
