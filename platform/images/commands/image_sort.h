// `carddump sort`: checks card images as check does, then puts each good dump under the name its DAT gives
// it (OUT/DAT/ROM), in the DAT's form or as it is, by copying, moving or linking; the rest is left where it
// is and listed.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "images/commands/image_check.h"
#include "images/sort/sort_plan.h"
#include "images/sort/sort_renderer.h"

namespace cardimages {

struct SortOptions {
    CheckOptions check; ///< the PATHs' check: DATs, cache, jobs, quiet
    std::string out;
    SortMode mode = SortMode::Copy;
    SortForm form = SortForm::Dat;
    SortFormat format = SortFormat::Text;
    bool dryRun = false;
};

/// Sorts the images of `paths` into `opts.out`. Returns 0 when every `have` image is in OUT, 1 when an
/// output's digests differed from its entry's or a name was refused, 2 when something could not be read or
/// written or another file stands at an output's name, 128 + N after signal N.
int runSort(const std::vector<std::string>& paths, const SortOptions& opts, std::ostream& out,
            std::ostream& err);

} // namespace cardimages
