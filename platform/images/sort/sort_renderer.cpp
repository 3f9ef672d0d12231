/*
 * Reports what became of each image as text, JSON, JSON lines or CSV, and counts it all up.
 * sortRenderer() picks the renderer; image() is then called per image and end() once with the
 * summary, whose totals come from SortTally::add(). The renderers pair each outcome with the
 * plan's target of the same index, so a SortedImage must not hold more outputs than its plan has
 * targets.
 */
#include "images/sort/sort_renderer.h"

#include <nlohmann/json.hpp>

#include "cli/json_text.h"
#include "cli/quote.h"
#include "images/card/image_contents.h"
#include "images/output/csv_field.h"

namespace cardimages {

namespace {

/// Whether the step gives (or would give) the output its bytes: its line reads "SRC -> OUT/DAT/ROM (...)".
bool writes(SortStep s) {
    return s == SortStep::Copied || s == SortStep::Renamed || s == SortStep::Linked;
}

/// The word in front of a line, padded so that the paths line up.
std::string column(const std::string& word) {
    // Words under 15 characters are filled up to 16 columns: "copied" gets 10 spaces and "already
    // sorted" 2. Longer words still get one space, so word and path never run together.
    return word + std::string(word.size() < 15 ? 16 - word.size() : 1, ' ');
}

class TextRenderer : public SortRenderer {
  public:
    TextRenderer(std::ostream& out, bool dryRun, SortMode mode) : out_(out), dryRun_(dryRun), mode_(mode) {}

    // Writes a line for an image left in place, then one per output, then in move mode one on the
    // fate of the source. The left line and the source line exclude each other, as both depend on
    // plan->left.
    void image(const SortedImage& r) override {
        const std::string src = cli::printable(r.listing->path);
        if (!r.plan->left.empty()) {
            // For a duplicate the problem is not added, since plan->left already names the other
            // image.
            const std::string problem = listingProblem(*r.listing);
            out_ << column("left") << src << ": " << cli::printable(r.plan->left)
                 << (problem.empty() || !r.listing->duplicateOf.empty() ? "" : ", " + cli::printable(problem))
                 << "\n";
        }
        for (size_t i = 0; i < r.outputs.size(); i++) {
            const TargetOutcome& o = r.outputs[i];
            const SortTarget& t = r.plan->targets[i];
            const std::string to = cli::printable(o.path);
            std::string word = sortStepName(o.step);
            if (dryRun_ && writes(o.step)) {
                // Only steps that give the output its bytes are reworded in a dry run; the others,
                // such as "already sorted" or "refused", read the same either way.
                word = o.step == SortStep::Copied    ? "would copy"
                       : o.step == SortStep::Renamed ? "would rename"
                                                     : "would link";
            }
            out_ << column(word) << src;
            if (writes(o.step)) {
                out_ << " -> " << to << " (" << formName(t.form) << ", " << o.bytes << " bytes"
                     << (o.why.empty() ? "" : "; " + cli::printable(o.why)) << ")";
            } else if (o.step == SortStep::AlreadySorted) {
                out_ << ": " << to;
            } else {
                // A refused output gets ": " where the other unsuccessful steps get the arrow to
                // the path they were meant for.
                out_ << (o.step == SortStep::Refused ? ": " : " -> ") << to << ": " << cli::printable(o.why)
                     << "; the image is left where it is";
            }
            out_ << "\n";
        }
        if (mode_ == SortMode::Move && r.plan->left.empty()) {
            if (r.sourceRemoved) {
                out_ << column(dryRun_ ? "would remove" : "removed") << src << "\n";
            } else {
                out_ << column(dryRun_ ? "would keep" : "kept") << src << ": " << cli::printable(r.sourceKept)
                     << "\n";
            }
        }
        // Flushed per image, so that a long run shows its progress and an interrupted one keeps
        // the lines already written.
        out_ << std::flush;
    }

    // Writes the totals on one line. Parts about removed sources, outputs not sorted, skipped
    // files and a signal appear only when they apply, while the zero counts of the main steps are
    // still shown.
    void end(const SortSummary& s) override {
        const SortTally& t = s.tally;
        out_ << (s.dryRun ? "dry run, nothing written: " : "") << countOf(t.images, "image", "images") << ": "
             << t.copied << " copied (" << t.bytesWritten << " bytes" << (s.dryRun ? " to write" : " written")
             << "), " << t.renamed << " renamed, " << t.linked << " linked, " << t.alreadySorted
             << " already sorted";
        if (s.mode == SortMode::Move) {
            out_ << ", " << countOf(t.sourcesRemoved, "source", "sources")
                 << (s.dryRun ? " to remove" : " removed");
        }
        out_ << "; left: " << t.bad << " bad, " << t.unknown << " unknown, "
             << countOf(t.duplicates, "duplicate", "duplicates") << ", " << t.unreadable << " unreadable";
        // The sum only tests whether any of the four is non-zero; if one is, all four are printed.
        if (t.refused + t.differs + t.occupied + t.failed != 0) {
            out_ << "; not sorted: " << t.refused << " refused, " << t.differs << " differ, " << t.occupied
                 << " occupied, " << t.failed << " failed";
        }
        if (!s.checked.skipped.empty()) {
            out_ << "; " << countOf(s.checked.skipped.size(), "file", "files") << " skipped (not images)";
        }
        if (s.signal != 0) {
            out_ << "; stopped by signal " << s.signal;
        }
        out_ << "\n" << std::flush;
    }

  private:
    std::ostream& out_;
    bool dryRun_;
    SortMode mode_;
};

// Builds the object for one image; the ordered type keeps the keys in the order they are added.
// "left" and "problem" exist only for an image left in place, and the source keys only in move
// mode, so readers must test for them; "outputs" is there even when empty.
nlohmann::ordered_json imageJson(const SortedImage& r, SortMode mode) {
    nlohmann::ordered_json j = {{"path", r.listing->path}, {"verdict", verdictName(r.listing->verdict)}};
    if (!r.plan->left.empty()) {
        j["left"] = r.plan->left;
        j["problem"] = listingProblem(*r.listing);
    }
    j["outputs"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < r.outputs.size(); i++) {
        const TargetOutcome& o = r.outputs[i];
        const SortTarget& t = r.plan->targets[i];
        // Stays an empty array when the image is written as it is, with no form change.
        nlohmann::ordered_json form = nlohmann::ordered_json::array();
        for (FormChange c : t.form) {
            form.push_back(formChangeName(c));
        }
        // The action is the plain step name even in a dry run; "dry_run" in the summary tells the
        // two apart.
        j["outputs"].push_back({{"action", sortStepName(o.step)},
                                {"dat", t.dat},
                                {"game", t.rom.game},
                                {"rom", t.rom.name},
                                {"output", o.path},
                                {"form", form},
                                {"size", o.bytes},
                                {"why", o.why}});
    }
    if (mode == SortMode::Move && r.plan->left.empty()) {
        j["source_removed"] = r.sourceRemoved;
        j["source_kept"] = r.sourceKept;
    }
    return j;
}

// Carries the totals as numbers, zeros included, unlike the text line. Skipped files are given as
// a count only, and the signal key is added only if a signal stopped the run.
nlohmann::ordered_json summaryJson(const SortSummary& s) {
    const SortTally& t = s.tally;
    nlohmann::ordered_json j = {{"images", t.images},
                                {"dry_run", s.dryRun},
                                {"mode", sortModeName(s.mode)},
                                {"copied", t.copied},
                                {"renamed", t.renamed},
                                {"linked", t.linked},
                                {"already_sorted", t.alreadySorted},
                                {"bytes_written", t.bytesWritten},
                                {"sources_removed", t.sourcesRemoved},
                                {"left",
                                 {{"bad", t.bad},
                                  {"unknown", t.unknown},
                                  {"duplicates", t.duplicates},
                                  {"unreadable", t.unreadable}}},
                                {"refused", t.refused},
                                {"differs", t.differs},
                                {"occupied", t.occupied},
                                {"failed", t.failed},
                                {"skipped", s.checked.skipped.size()}};
    if (s.signal != 0) {
        j["stopped_by_signal"] = s.signal;
    }
    return j;
}

// Serves both JSON formats. With lines_ set, each image is written and flushed at once and the
// summary follows as a last line; otherwise images gather in images_ and nothing is written before
// end().
class JsonRenderer : public SortRenderer {
  public:
    JsonRenderer(std::ostream& out, SortMode mode, bool lines) : out_(out), mode_(mode), lines_(lines) {}
    void image(const SortedImage& r) override {
        if (lines_) {
            out_ << cli::jsonLine(imageJson(r, mode_)) << std::flush;
        } else {
            images_.push_back(imageJson(r, mode_));
        }
    }
    void end(const SortSummary& s) override {
        if (lines_) {
            out_ << cli::jsonLine({{"summary", summaryJson(s)}}) << std::flush;
        } else {
            // Moves the gathered images out, so end() may be called only once.
            out_ << cli::jsonText({{"images", std::move(images_)}, {"summary", summaryJson(s)}})
                 << std::flush;
        }
    }

  private:
    std::ostream& out_;
    SortMode mode_;
    bool lines_;
    nlohmann::ordered_json images_ = nlohmann::ordered_json::array();
};

/// `text` as one CSV field, escaped as text output escapes it.
std::string csvText(const std::string& text) {
    return csvField(cli::printable(text));
}

// Writes one row per output, or a single row for an image left in place. The header goes out on
// construction, so it is there even when no image follows, and rows end in CR LF.
class CsvRenderer : public SortRenderer {
  public:
    explicit CsvRenderer(std::ostream& out) : out_(out) {
        out_ << "path,verdict,action,dat,game,rom,output,form,size,why\r\n" << std::flush;
    }
    void image(const SortedImage& r) override {
        const std::string head = csvText(r.listing->path) + "," + verdictName(r.listing->verdict) + ",";
        if (!r.plan->left.empty()) {
            const std::string problem = listingProblem(*r.listing);
            // "left" fills the action column; the seven commas after it leave dat, game, rom,
            // output, form and size empty and put the reason under "why", keeping ten columns.
            out_ << head << "left,,,,,,," << csvText(r.plan->left + (problem.empty() ? "" : ": " + problem))
                 << "\r\n";
        }
        for (size_t i = 0; i < r.outputs.size(); i++) {
            const TargetOutcome& o = r.outputs[i];
            const SortTarget& t = r.plan->targets[i];
            out_ << head << csvText(sortStepName(o.step)) << "," << csvText(t.dat) << ","
                 << csvText(t.rom.game) << "," << csvText(t.rom.name) << "," << csvText(o.path) << ","
                 << csvText(formName(t.form)) << "," << o.bytes << "," << csvText(o.why) << "\r\n";
        }
        out_ << std::flush;
    }
    // The totals have no place among the columns, so nothing is written.
    void end(const SortSummary&) override {}

  private:
    std::ostream& out_;
};

} // namespace

// Adds one image to the totals. Images are counted once but steps per output: an image with one
// output copied at 700 bytes and another already sorted adds 1 to images, copied and
// alreadySorted, and 700 to bytesWritten.
void SortTally::add(const SortedImage& r) {
    images++;
    const Listing& l = *r.listing;
    if (!r.plan->left.empty()) {
        bad += l.verdict == Verdict::Bad;
        unknown += l.verdict == Verdict::Unknown;
        unreadable += l.verdict == Verdict::Unreadable;
        // planSort() leaves an image with the verdict Have only when it is a duplicate, so that
        // verdict here means a duplicate. Each comparison adds 0 or 1.
        duplicates += l.verdict == Verdict::Have;
    }
    for (const TargetOutcome& o : r.outputs) {
        switch (o.step) {
        case SortStep::Copied:
            copied++;
            // Only copies add bytes: a rename or a hard link writes none of the image's data.
            bytesWritten += o.bytes;
            break;
        case SortStep::Renamed:
            renamed++;
            break;
        case SortStep::Linked:
            linked++;
            break;
        case SortStep::AlreadySorted:
            alreadySorted++;
            break;
        case SortStep::Refused:
            refused++;
            break;
        case SortStep::Differs:
            differs++;
            break;
        case SortStep::Occupied:
            occupied++;
            break;
        case SortStep::Failed:
            failed++;
            break;
        }
    }
    sourcesRemoved += r.sourceRemoved;
}

// These names go into the text, JSON and CSV output alike, so changing one changes what programs
// reading those formats see.
const char* sortStepName(SortStep s) {
    switch (s) {
    case SortStep::Copied:
        return "copied";
    case SortStep::Renamed:
        return "renamed";
    case SortStep::Linked:
        return "linked";
    case SortStep::AlreadySorted:
        return "already sorted";
    case SortStep::Refused:
        return "refused";
    case SortStep::Differs:
        return "differs";
    case SortStep::Occupied:
        return "occupied";
    case SortStep::Failed:
        return "failed";
    }
    return "?";
}

// Only the text renderer needs dryRun, for its wording; JSON takes the mode for its source keys,
// and CSV takes neither. `out` is kept by reference and must outlive the renderer.
std::unique_ptr<SortRenderer> sortRenderer(SortFormat format, bool dryRun, SortMode mode, std::ostream& out) {
    switch (format) {
    case SortFormat::Json:
        return std::make_unique<JsonRenderer>(out, mode, false);
    case SortFormat::Jsonl:
        return std::make_unique<JsonRenderer>(out, mode, true);
    case SortFormat::Csv:
        return std::make_unique<CsvRenderer>(out);
    case SortFormat::Text:
        // Leaves the switch for the return below, which also gives text for a value outside the
        // enumerators.
        break;
    }
    return std::make_unique<TextRenderer>(out, dryRun, mode);
}

} // namespace cardimages
