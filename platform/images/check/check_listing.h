// What check says of each image in a collection: its verdict (have, bad, unknown, unreadable; ok without a
// DAT), from its verdict and what it matched, the one line of text that gives it with what it matched or
// what failed, and what the summary counts of them.
#pragma once
#include <string>
#include <vector>

#include "images/card/image_verify.h"
#include "images/check/check_verdict.h"
#include "images/dat/dat_match.h"
#include "images/reading/image_finder.h"
#include "images/reading/split_image.h"

namespace cardimages {

enum class Verdict {
    Ok,         ///< without a DAT: every check passes
    Have,       ///< every check passes and an entry matches
    Bad,        ///< a card check fails, or the image is incomplete or changed while read
    Unknown,    ///< every check passes and no entry matches
    Unreadable, ///< its bytes could not be read
};

/// "ok", "have", "bad", "unknown", "unreadable": the names output shows.
const char* verdictName(Verdict v);

/// An entry one image matched, with the DAT it is in.
struct ListedMatch {
    std::string dat; ///< the DAT's name
    DatRom rom;
    std::vector<FormChange> form;
};

/// One image as a collection lists it. `verdict` is null for an image that could not be read.
struct Listing {
    std::string path;
    Verdict verdict = Verdict::Unreadable;
    const ImageVerdict* image = nullptr;
    const DatResult* dat = nullptr; ///< what the DATs show of it (ImageMatch::shown); null without DATs
    std::vector<ImagePart> parts;
    std::vector<ListedMatch> matches; ///< every entry matched, one per DAT, in the DATs' order
    bool namedDats = false;           ///< several DATs: a match names its DAT
    std::string duplicateOf;          ///< the image that had its entries first
    std::string error;                ///< why it could not be read
};

/// The listing of image `path`: its verdict stage's outcome `o` and what `m` matched of `dats`, whose
/// duplicateOf gives, per DAT, what DatCollection::record said of it. It points into `o` and `m`.
Listing listingOf(const std::string& path, const ImageOutcome& o, const ImageMatch& m,
                  const DatCollection& dats, const std::vector<std::string>& duplicateOf);

/// What the summary counts.
struct Tally {
    size_t images = 0, ok = 0, have = 0, bad = 0, unknown = 0, unreadable = 0, duplicates = 0;
    std::vector<SkippedFile> skipped;
    size_t walkErrors = 0; ///< Paths of the walked directories that could not be examined.

    void add(const Listing& l);
};

/// What is wrong with the image or what it lacks, in a few words: the first failed check (and how many
/// more), the nearest entry of an image no entry matches, why it could not be read; "" for none.
/// `"GAME" rom "ROM" (form: FORM)`, and ` of DAT` when `namedDat`.
std::string matchText(const ListedMatch& m, bool namedDat);
std::string listingProblem(const Listing& l);

/// "VERDICT    PATH: what it matched, or the problem", with a line end; escaped.
std::string listingLine(const Listing& l);

} // namespace cardimages
