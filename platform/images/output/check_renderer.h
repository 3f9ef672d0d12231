// check's render stage: one interface for every output format of check. The stages before it decide
// everything (each image's verdict, what it matched, the counts and the exit status); a renderer only
// writes what it is given, so that a new format is one new renderer and changes nothing else.
#pragma once
#include <cstddef>
#include <memory>
#include <ostream>

#include "images/check/check_listing.h"
#include "images/check/check_verdict.h"
#include "images/dat/dat_collection.h"

namespace cardimages {

/// What a run found, for its end.
struct CheckSummary {
    const Tally& tally;
    const DatCollection& dats; ///< what the collection holds of each DAT; empty without --dat
    size_t found = 0;          ///< the images found to check
    bool walked = false;       ///< a walk of a directory found them (other than one folder-form image given)
    bool directoryGiven = false;
    int signal = 0; ///< the signal that stopped the run, 0 for none
};

/// One output format of check. Called on one thread: begin once, then image or unreadable for each image
/// reported, in the images' order (an image abandoned to a signal is not reported), then end once.
class CheckRenderer {
  public:
    virtual ~CheckRenderer() = default;
    /// Before any image: how many were found.
    virtual void begin(size_t found) { (void)found; }
    /// An image read, or taken from the cache: its listing and the outcome the listing points into.
    virtual void image(const Listing& l, const ImageOutcome& o) = 0;
    /// An image that could not be read (o.error says why).
    virtual void unreadable(const Listing& l, const ImageOutcome& o) = 0;
    virtual void end(const CheckSummary& s) = 0;
};

/// A block of text per image when one image was found or `verbose`, else a line each; an image that cannot
/// be read is said on `err` too; a summary when several images were found, or a directory given, or a signal
/// stopped the run (text_renderer.cpp).
std::unique_ptr<CheckRenderer> textRenderer(std::ostream& out, std::ostream& err, bool verbose);
/// One JSON document: an object for one image given, a list for several or a directory's; no summary
/// (json_renderer.cpp).
std::unique_ptr<CheckRenderer> jsonRenderer(std::ostream& out);
/// A line of JSON per image, then {"summary": {...}} (jsonl_renderer.cpp).
std::unique_ptr<CheckRenderer> jsonLinesRenderer(std::ostream& out);
/// A header row, then a row per image (csv_renderer.cpp).
std::unique_ptr<CheckRenderer> csvRenderer(std::ostream& out);

} // namespace cardimages
