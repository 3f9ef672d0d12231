// sort's render stage: every output format of sort. The stages before it decide everything (the plan of
// each image and what became of it); a renderer only writes what it is given.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>

#include "images/check/check_listing.h"
#include "images/sort/sort_writer.h"

namespace cardimages {

/// What the summary counts.
struct SortTally {
    size_t images = 0, copied = 0, renamed = 0, linked = 0, alreadySorted = 0;
    size_t refused = 0, differs = 0, occupied = 0, failed = 0, sourcesRemoved = 0;
    size_t bad = 0, unknown = 0, duplicates = 0, unreadable = 0;
    std::uint64_t bytesWritten = 0; ///< by the copies (a rename or a link writes none)

    void add(const SortedImage& r);
};

struct SortSummary {
    const SortTally& tally;
    const Tally& checked; ///< what check counted (the files skipped among them)
    size_t found = 0;
    bool dryRun = false;
    SortMode mode = SortMode::Copy;
    int signal = 0;
};

/// "copied", "renamed", "linked", "already sorted", "refused", "differs", "occupied", "failed".
const char* sortStepName(SortStep s);

class SortRenderer {
  public:
    virtual ~SortRenderer() = default;
    virtual void image(const SortedImage& r) = 0;
    virtual void end(const SortSummary& s) = 0;
};

enum class SortFormat { Text, Json, Jsonl, Csv };

/// The renderer of `format`: text is a line per action then the summary; JSON one document of the images
/// and the summary; JSON Lines a line per image then one of the summary; CSV a row per action.
std::unique_ptr<SortRenderer> sortRenderer(SortFormat format, bool dryRun, SortMode mode, std::ostream& out);

} // namespace cardimages
