/*
 * Turns the outcome of checking one image, and what the DATs matched, into a verdict, a count and
 * a line of text. listingOf must come first: Tally::add and the text functions read only the
 * Listing it fills. That Listing borrows the image verdict and the shown match by pointer, so the
 * outcome and match passed in must outlive it.
 */
#include "images/check/check_listing.h"

#include "images/output/image_report.h"

namespace cardimages {

const char* verdictName(Verdict v) {
    switch (v) {
    case Verdict::Ok:
        return "ok";
    case Verdict::Have:
        return "have";
    case Verdict::Bad:
        return "bad";
    case Verdict::Unknown:
        return "unknown";
    case Verdict::Unreadable:
        return "unreadable";
    }
    return "?";
}

Listing listingOf(const std::string& path, const ImageOutcome& o, const ImageMatch& m,
                  const DatCollection& dats, const std::vector<std::string>& duplicateOf) {
    Listing l;
    l.path = path;
    l.parts = o.parts;
    // Returns before l.image is set, so an unreadable listing must not have its image
    // dereferenced.
    if (o.state == ImageOutcome::State::Unreadable) {
        l.error = o.error;
        return l;
    }
    l.image = &o.verdict;
    l.dat = dats.empty() ? nullptr : &m.shown;
    l.namedDats = dats.size() > 1;
    bool duplicate = false;
    for (size_t i = 0; i < m.perDat.results.size(); i++) {
        const DatResult& r = m.perDat.results[i];
        if (r.match) {
            // Matches are gathered even for an image that failed its checks; the verdict below
            // still makes it Bad.
            l.matches.push_back({dats.dat(i).name, *r.match, r.form});
            // A duplicate when it is one in every DAT it matched.
            duplicate =
                (l.matches.size() == 1 || duplicate) && i < duplicateOf.size() && !duplicateOf[i].empty();
            // The first matching DAT's name is kept. With duplicateOf {"a", ""} and both DATs
            // matching, "a" is set here, then cleared after the loop because the second is no
            // duplicate.
            if (duplicate && l.duplicateOf.empty()) {
                l.duplicateOf = duplicateOf[i];
            }
        }
    }
    if (!duplicate) {
        l.duplicateOf.clear();
    }
    // Order matters: failed checks outrank a match, and without DATs a good image is Ok, not
    // Unknown.
    l.verdict = !o.verdict.ok       ? Verdict::Bad
                : dats.empty()      ? Verdict::Ok
                : l.matches.empty() ? Verdict::Unknown
                                    : Verdict::Have;
    if (l.verdict != Verdict::Have) {
        l.duplicateOf.clear();
    }
    return l;
}

void Tally::add(const Listing& l) {
    images++;
    (l.verdict == Verdict::Ok        ? ok
     : l.verdict == Verdict::Have    ? have
     : l.verdict == Verdict::Bad     ? bad
     : l.verdict == Verdict::Unknown ? unknown
                                     : unreadable)++;
    // Counted on top of the verdict, so a duplicate is also in `have`.
    duplicates += l.duplicateOf.empty() ? 0 : 1;
}

std::string matchText(const ListedMatch& m, bool namedDat) {
    std::string s = "\"" + cli::printable(m.rom.game) + "\" rom \"" + cli::printable(m.rom.name) + "\"";
    if (!m.form.empty()) {
        s += " (form: " + formName(m.form) + ")";
    }
    return namedDat ? s + " of " + cli::printable(m.dat) : s;
}

std::string listingProblem(const Listing& l) {
    if (l.verdict == Verdict::Unreadable) {
        return l.error;
    }
    const ImageVerdict& v = *l.image;
    if (v.failed != 0) {
        // Relies on a failed check standing first in `checks`. With failed == 3 the text ends
        // "(and 2 more failed)".
        const Check& c = v.checks.front();
        std::string s = c.what + ": " + c.detail;
        if (v.failed > 1) {
            s += " (and " + std::to_string(v.failed - 1) + " more failed)";
        }
        return s;
    }
    if (l.verdict == Verdict::Unknown) {
        std::string s = "no DAT entry matches";
        if (l.dat && !l.dat->nearest.empty()) {
            const DatNear& n = l.dat->nearest.front();
            s += "; nearest \"" + n.rom.game + "\" rom \"" + n.rom.name +
                 "\": " + (n.noDigest ? "it gives no digest to compare" : n.differs + " differ");
        }
        return s;
    }
    return l.duplicateOf.empty() ? "" : "duplicate of " + l.duplicateOf;
}

std::string listingLine(const Listing& l) {
    std::string s = column(verdictName(l.verdict), 10) + cli::printable(l.path);
    std::string detail;
    if (l.verdict == Verdict::Have) {
        for (size_t i = 0; i < l.matches.size(); i++) {
            detail += (i == 0 ? "" : "; also ") + matchText(l.matches[i], l.namedDats);
        }
        if (!l.duplicateOf.empty()) {
            detail += "; duplicate of " + cli::printable(l.duplicateOf);
        }
    } else {
        // listingProblem returns raw names, so its whole text is made printable here; matchText
        // has already done so for its own. An Ok listing gives no detail, and its line ends at the
        // path.
        detail = cli::printable(listingProblem(l));
    }
    return s + (detail.empty() ? "" : ": " + detail) + "\n";
}

} // namespace cardimages
