// check's text: a block per image (its verdict, the facts, every check, the digests, the DAT matches) or a
// line each, then the summary of the run.
#include <algorithm>

#include "images/output/check_renderer.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

/// The image's block of text: the verdict, the facts, every check, the digests and the DAT matches.
std::string outcomeText(const Listing& l, const ImageOutcome& o) {
    if (o.state == ImageOutcome::State::Unreadable) {
        return messageLine(unreadableText(l.path, o.error));
    }
    const std::string datName = l.namedDats && !l.matches.empty() ? l.matches.front().dat : "";
    std::string t = verdictText(l.path, o.parts, o.verdict, l.dat, datName);
    t.insert(t.find('\n') + 1, std::string("  verdict: ") + verdictName(l.verdict) + "\n");
    for (size_t i = 1; i < l.matches.size(); i++) {
        t += "  dat: also matches " + matchText(l.matches[i], true) + "\n";
    }
    if (!l.duplicateOf.empty()) {
        t += "  duplicate of " + cli::printable(l.duplicateOf) + "\n";
    }
    if (o.cached) {
        t += "  from the cache: checked " + utcTime(o.checkedAt) + "\n";
    }
    return t;
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// The skipped files by reason, the reasons in the order first met: "skipped: REASON", then a line per file.
std::string skippedText(const std::vector<SkippedFile>& skipped) {
    std::vector<std::string> reasons;
    for (const SkippedFile& f : skipped) {
        if (std::find(reasons.begin(), reasons.end(), f.reason) == reasons.end()) {
            reasons.push_back(f.reason);
        }
    }
    std::string s;
    for (const std::string& reason : reasons) {
        s += "skipped: " + cli::printable(reason) + "\n";
        for (const SkippedFile& f : skipped) {
            if (f.reason == reason) {
                s += "  " + cli::printable(f.path) + "\n";
            }
        }
    }
    return s;
}

std::string summaryText(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    std::string s = "summary: " + plural(t.images, "image", "images");
    if (signal != 0) {
        s += " (stopped by signal " + std::to_string(signal) + ", " + std::to_string(found - t.images) +
             " not checked)";
    }
    s += ": ";
    if (dats.empty()) {
        s += std::to_string(t.ok) + " ok, ";
    } else {
        s += std::to_string(t.have) + " have" +
             (t.duplicates == 0 ? "" : " (" + plural(t.duplicates, "duplicate", "duplicates") + ")") + ", ";
    }
    s += std::to_string(t.bad) + " bad, " + (dats.empty() ? "" : std::to_string(t.unknown) + " unknown, ") +
         std::to_string(t.unreadable) + " unreadable; " + plural(t.skipped.size(), "file", "files") +
         " skipped" +
         (t.walkErrors == 0
              ? ""
              : "; " + plural(t.walkErrors, "path", "paths") + " of the directories could not be read") +
         "\n";
    s += skippedText(t.skipped);
    for (size_t i = 0; i < dats.size(); i++) {
        const DatTally d = dats.tally(i);
        s += "dat \"" + cli::printable(dats.dat(i).name) + "\" (" + cli::printable(dats.dat(i).path) +
             "): " + plural(d.entries, "entry", "entries") + ": " + std::to_string(d.have) + " have, " +
             std::to_string(d.missing) + " missing; images: " + std::to_string(d.bad) + " bad, " +
             std::to_string(d.unknown) + " unknown, " + plural(d.duplicates, "duplicate", "duplicates") +
             "\n";
        dats.forEachMissing(i, [&](const DatRom& r) {
            s += "  missing \"" + cli::printable(r.game) + "\" rom \"" + cli::printable(r.name) + "\"\n";
            return true;
        });
        for (const DatDuplicate& dup : dats.duplicates(i)) {
            const DatRom r = dats.dat(i).roms.at(dup.entry);
            s += "  duplicate " + cli::printable(dup.path) + " of " + cli::printable(dup.first) + ": \"" +
                 cli::printable(r.game) + "\" rom \"" + cli::printable(r.name) + "\"\n";
        }
    }
    return s;
}

class TextRenderer : public CheckRenderer {
  public:
    TextRenderer(std::ostream& out, std::ostream& err, bool verbose)
        : out_(out), err_(err), verbose_(verbose) {}

    void begin(size_t found) override {
        // Several images are listed a line each, unless the blocks are asked for.
        blocks_ = verbose_ || found == 1;
    }

    void image(const Listing& l, const ImageOutcome& o) override {
        if (!blocks_) {
            out_ << listingLine(l) << std::flush;
        } else {
            out_ << outcomeText(l, o) << std::flush;
        }
    }

    void unreadable(const Listing& l, const ImageOutcome& o) override {
        // The error goes where every command's does; the list of images still has its line.
        err_ << outcomeText(l, o) << std::flush;
        if (!blocks_) {
            out_ << listingLine(l) << std::flush;
        }
    }

    void end(const CheckSummary& s) override {
        // One image's verdict says it all, as it always has; what a directory held (a folder-form image's
        // too: other files in it are walked) is summed up.
        if (s.found > 1 || s.directoryGiven || s.signal != 0) {
            out_ << summaryText(s.tally, s.dats, s.found, s.signal) << std::flush;
        }
    }

  private:
    std::ostream& out_;
    std::ostream& err_;
    const bool verbose_;
    bool blocks_ = true;
};

} // namespace

std::unique_ptr<CheckRenderer> textRenderer(std::ostream& out, std::ostream& err, bool verbose) {
    return std::make_unique<TextRenderer>(out, err, verbose);
}

} // namespace cardimages
