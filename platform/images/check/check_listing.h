// What check says of each image in a collection: its verdict (have, bad, unknown, unreadable; ok without a
// DAT), the one line of text that gives it with what it matched or what failed, and its row of CSV.
#pragma once
#include <string>
#include <vector>

#include "images/card/image_verify.h"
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
    std::vector<ImagePart> parts;
    std::vector<ListedMatch> matches; ///< every entry matched, one per DAT, in the DATs' order
    bool namedDats = false;           ///< several DATs: a match names its DAT
    std::string duplicateOf;          ///< the image that had its entries first
    std::string error;                ///< why it could not be read
};

/// What is wrong with the image or what it lacks, in a few words: the first failed check (and how many
/// more), the nearest entry of an image no entry matches, why it could not be read; "" for none.
/// `"GAME" rom "ROM" (form: FORM)`, and ` of DAT` when `namedDat`.
std::string matchText(const ListedMatch& m, bool namedDat);
std::string listingProblem(const Listing& l);

/// "VERDICT    PATH: what it matched, or the problem", with a line end; escaped.
std::string listingLine(const Listing& l);

/// The CSV header row and one image's row (RFC 4180: fields with a comma, a quote or a line end quoted,
/// quotes doubled; rows end in CRLF), the fields escaped as text output escapes them.
std::string csvHeader();
std::string csvRow(const Listing& l);

/// `field` as one CSV field.
std::string csvField(const std::string& field);

} // namespace cardimages
