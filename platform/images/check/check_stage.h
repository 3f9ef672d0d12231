// check's stages before its render stage, for every command that checks images first: the items of the
// paths given, the DATs, the cache, each image's verdict on a few threads and what it matched, recorded
// and listed in the images' order. What to make of each image is the caller's (check renders it; sort
// writes it where it belongs).
#pragma once
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "images/check/check_items.h"
#include "images/check/check_listing.h"
#include "images/check/check_verdict.h"
#include "images/commands/image_check.h"
#include "images/dat/dat_collection.h"
#include "images/dat/dat_match.h"
#include "images/output/check_renderer.h"

namespace cardimages {

/// One image as the stage delivers it; every reference holds for the call it is given to.
struct CheckedImage {
    const CheckItem& item;
    const ImageOutcome& outcome;
    const ImageMatch& match;
    const Listing& listing;
    /// Per DAT, the image that had this one's entries first ("" where it is no duplicate).
    const std::vector<std::string>& duplicateOf;
};

struct CheckStageHooks {
    /// Once the DATs are loaded, before the cache is opened or any image read: 0 to go on, else the
    /// status the run stops with.
    std::function<int(const DatCollection&)> ready;
    /// Before the first image, with how many were found.
    std::function<void(size_t found)> begin;
    /// Each image checked, read or unreadable (none abandoned to a signal), in the images' order, on the
    /// calling thread, the progress line cleared.
    std::function<void(const CheckedImage&)> image;
    /// Once every image is delivered: the run's status, from `status` (2 when a path of a walk or a file of
    /// a DAT directory could not be read, else 0) and what the hooks saw.
    std::function<int(const CheckSummary&, int status)> end;
};

/// Runs the stages over `paths` as `opts` says (its DATs, cache, jobs and --forms; the format is the
/// caller's), telling `hooks`. Returns what `end` returns, or 2 when the DATs cannot be used, or what
/// `ready` returned.
int runCheckStage(const std::vector<std::string>& paths, const CheckOptions& opts, std::ostream& err,
                  const CheckStageHooks& hooks);

} // namespace cardimages
