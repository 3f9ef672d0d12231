// The images a command is given, as the items it checks: a file given is an image whatever it holds (one
// that cannot be read is reported in its place), a directory is walked for the images in it.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "images/check/check_listing.h"
#include "images/check/check_verdict.h"

namespace cardimages {

struct CheckItems {
    std::vector<CheckItem> items; ///< in the order of the paths given, sorted by name within a directory
    bool walked = false;          ///< a directory given held other than one image in the folder form
    bool directoryGiven = false;
};

/// The items of `paths`; the files of walked directories that are not images go to `tally.skipped`, and the
/// paths that could not be examined are counted in `tally.walkErrors` and said on `err`.
CheckItems collectItems(const std::vector<std::string>& paths, Tally& tally, std::ostream& err);

} // namespace cardimages
