// sort's act stage: each output of an image's plan written in OUT, and with --move its source removed.
// OUT is opened once and everything below it by name from its descriptor, never through a link; a file is
// named only once complete, synced and checked (its digests computed as written against the entry's); a
// source is removed only after every output of it is durable (file and directory synced).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images/output/copy_engine.h"
#include "images/reading/image_io.h"
#include "images/sort/sort_plan.h"
#include "images/sort/sort_source.h"

namespace cardimages {

/// What became (or, in a dry run, would become) of one output.
enum class SortStep {
    Copied,        ///< written through the copy engine
    Renamed,       ///< the source's own file given the output's name (--move)
    Linked,        ///< a hard link to the source's file (--link)
    AlreadySorted, ///< a file with the entry's digests is there already
    Refused,       ///< DAT or ROM names no plain file
    Differs,       ///< the bytes written did not have the entry's digests: removed
    Occupied,      ///< another file is at the output's name: left alone
    Failed,        ///< the source could not be read, or the output written
};

struct TargetOutcome {
    SortStep step = SortStep::Failed;
    std::string path;        ///< OUT/DAT/ROM
    std::string why;         ///< what went wrong; for a copy made for --link, why no link was made
    std::uint64_t bytes = 0; ///< the output's size
};

/// One image's part of the run.
struct SortedImage {
    const Listing* listing = nullptr;
    const SortPlan* plan = nullptr;
    std::vector<TargetOutcome> outputs; ///< one per target of the plan
    bool sourceRemoved = false;
    std::string sourceKept; ///< with --move, why the source stays ("" when removed, or nothing to move)
};

struct SortSettings {
    std::string out;
    SortMode mode = SortMode::Copy;
    bool dryRun = false;
    bool quiet = false;
};

class SortWriter {
  public:
    explicit SortWriter(SortSettings s) : s_(std::move(s)) {}

    /// Creates OUT when missing (not in a dry run) and opens it; a link naming OUT is followed (the user
    /// named it), none below it ever is. False and why otherwise.
    bool open(std::string& why);
    /// Does (or, in a dry run, says) what `plan` asks for the image `c`, image `n` of `found` (which the
    /// progress line shows with the bytes written, the speed and the time left).
    SortedImage sort(const CheckedImage& c, const SortPlan& plan, size_t n = 0, size_t found = 0);

  private:
    struct Existing;
    io::UniqueFd datDir(const std::string& dat, TargetOutcome& o);
    Existing examine(int dir, const SortTarget& t, SortSource& src);
    void write(int dir, const SortTarget& t, SortSource& src, bool sameBytes, TargetOutcome& o);
    bool linkSource(int dir, const SortTarget& t, SortSource& src, TargetOutcome& o);
    void copy(int dir, const SortTarget& t, SortSource& src, TargetOutcome& o);
    void removeSource(SortSource& src, SortedImage& r);

    SortSettings s_;
    io::UniqueFd out_; ///< invalid in a dry run whose OUT does not exist
    std::uint64_t outDevice_ = 0;
    CopyEngine engine_;
    std::vector<std::uint8_t> buf_;
    std::string position_; ///< "image N of M", for the progress line
};

} // namespace cardimages
