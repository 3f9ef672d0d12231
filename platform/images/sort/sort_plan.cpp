/*
 * Decides where a checked image goes without touching any file. planSort() first turns away images
 * by verdict, then whole duplicates, and makes a target of each remaining DAT match with the size
 * and digests its output is to have. Names that cannot be used are recorded in the target rather
 * than dropping it.
 */
#include "images/sort/sort_plan.h"

#include <algorithm>

#include "images/card/image_contents.h"

namespace cardimages {

namespace {

/// Longest file name most file systems take.
constexpr size_t kMaxOutputName = 255;

/// The image's form `changes`, or null.
const FormDigests* formOf(const ImageVerdict& v, const std::vector<FormChange>& changes) {
    // The whole list must be equal, order included; an empty `changes` finds only a form with no
    // changes.
    for (const FormDigests& f : v.forms) {
        if (f.changes == changes) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace

const char* sortModeName(SortMode m) {
    switch (m) {
    case SortMode::Copy:
        return "copy";
    case SortMode::Move:
        return "move";
    case SortMode::Link:
        return "link";
    }
    return "?";
}

const char* sortFormName(SortForm f) {
    return f == SortForm::Dat ? "dat" : "as-is";
}

bool outputName(const std::string& name, std::string& why) {
    if (!plainFileName(name, why)) {
        return false;
    }
    if (name.size() > kMaxOutputName) {
        why = "name longer than " + std::to_string(kMaxOutputName) + " bytes";
        return false;
    }
    return true;
}

std::optional<DigestKind> strongestDigest(const Digests& d) {
    // Tested from strongest to weakest, so the order of these tests is the ranking: with only MD5
    // and CRC32 given, MD5 is chosen.
    if (!d.sha256.empty()) {
        return DigestKind::Sha256;
    }
    if (!d.sha1.empty()) {
        return DigestKind::Sha1;
    }
    if (!d.md5.empty()) {
        return DigestKind::Md5;
    }
    if (!d.crc32.empty()) {
        return DigestKind::Crc32;
    }
    return std::nullopt;
}

SortPlan planSort(const CheckedImage& c, const DatCollection& dats, SortForm form) {
    SortPlan plan;
    const Listing& l = c.listing;
    if (l.verdict != Verdict::Have) {
        plan.left = verdictName(l.verdict);
        return plan;
    }
    if (!l.duplicateOf.empty()) {
        plan.left = "duplicate of " + l.duplicateOf;
        return plan;
    }
    const ImageVerdict& v = c.outcome.verdict;
    const std::vector<DatResult>& results = c.match.perDat.results;
    for (size_t d = 0; d < results.size(); d++) {
        const DatResult& r = results[d];
        // The index d is shared by the results, the DATs and the per-DAT duplicates, whose list
        // may be shorter than the results; a DAT beyond its end counts as no duplicate.
        if (!r.match || (d < c.duplicateOf.size() && !c.duplicateOf[d].empty())) {
            continue;
        }
        SortTarget t;
        t.dat = dats.dat(d).name;
        t.rom = *r.match;
        const FormDigests* matched = formOf(v, r.form);
        if (form == SortForm::Dat && matched) {
            t.form = r.form;
            // The entry's own size comes first; the matched form's size stands in when the entry
            // states none.
            t.size = t.rom.size.value_or(matched->size);
            // What the entry gives: the form matched it on exactly these.
            t.expected = {t.rom.crc32, t.rom.md5, t.rom.sha1, t.rom.sha256};
        } else {
            // The first form describes the image as it is, so t.form stays empty; v.forms must not
            // be empty here.
            t.size = v.forms.front().size;
            t.expected = v.forms.front().digests;
        }
        // Two DATs of one name listing it under one rom name: one output.
        if (std::any_of(plan.targets.begin(), plan.targets.end(),
                        [&](const SortTarget& o) { return o.dat == t.dat && o.rom.name == t.rom.name; })) {
            continue;
        }
        std::string why;
        if (!outputName(t.dat, why)) {
            t.refused = "DAT name: " + why;
        } else if (!outputName(t.rom.name, why)) {
            t.refused = "rom name: " + why;
        }
        // Refused targets are added too, so that the reason reaches the output.
        plan.targets.push_back(std::move(t));
    }
    return plan;
}

} // namespace cardimages
