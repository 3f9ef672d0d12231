// check's JSON Lines: a line of JSON per image as it is reported, then a line of the run's summary.
#include "cli/json_text.h"
#include "images/output/check_json.h"
#include "images/output/check_renderer.h"

namespace cardimages {

namespace {

// Builds the run's closing object. The DAT keys appear only when DATs were given, and they are
// added in several steps because ordered_json writes keys in the order of insertion: "bad" thus
// stands between "duplicates" and "unknown".
nlohmann::ordered_json summaryJson(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    // "ok" and "failed" as they always were: the images whose every check passed (and that matched an
    // entry), and the others that were read.
    nlohmann::ordered_json s = {{"images", t.images},
                                {"ok", t.ok + t.have},
                                {"failed", t.bad + t.unknown},
                                {"unreadable", t.unreadable},
                                {"skipped", t.skipped.size()}};
    if (!dats.empty()) {
        s["have"] = t.have;
        s["duplicates"] = t.duplicates;
    }
    s["bad"] = t.bad;
    if (!dats.empty()) {
        s["unknown"] = t.unknown;
    }
    s["skipped_files"] = nlohmann::ordered_json::array();
    for (const SkippedFile& f : t.skipped) {
        s["skipped_files"].push_back({{"path", f.path}, {"reason", f.reason}});
    }
    // Present only when something went wrong in the walk, so its absence means zero.
    if (t.walkErrors != 0) {
        s["walk_errors"] = t.walkErrors;
    }
    if (signal != 0) {
        s["stopped_by_signal"] = signal;
        // With 10 images found and 7 tallied, this gives 3. The subtraction is unsigned, so found
        // must not be below t.images.
        s["not_checked"] = found - t.images;
    }
    if (!dats.empty()) {
        s["dats"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < dats.size(); i++) {
            const DatTally d = dats.tally(i);
            const DatRoms& roms = dats.dat(i).roms;
            // An array from the start, so a DAT with nothing missing shows [] and not null.
            nlohmann::ordered_json missing = nlohmann::ordered_json::array();
            dats.forEachMissing(i, [&](const DatRom& r) {
                missing.push_back({{"game", r.game}, {"rom", r.name}});
                return true;
            });
            nlohmann::ordered_json duplicates = nlohmann::ordered_json::array();
            for (const DatDuplicate& dup : dats.duplicates(i)) {
                // The duplicate holds only the entry's index, which counts within this DAT's own
                // ROM list, so it must be looked up in the list of the same i.
                const DatRom r = roms.at(dup.entry);
                duplicates.push_back(
                    {{"path", dup.path}, {"duplicate_of", dup.first}, {"game", r.game}, {"rom", r.name}});
            }
            // "missing" and "duplicates" are the tally's counts, and the lists behind them have
            // keys of their own; the two local arrays are moved in, as they are not used again.
            s["dats"].push_back({{"name", dats.dat(i).name},
                                 {"path", dats.dat(i).path},
                                 {"entries", d.entries},
                                 {"have", d.have},
                                 {"missing", d.missing},
                                 {"bad", d.bad},
                                 {"unknown", d.unknown},
                                 {"duplicates", d.duplicates},
                                 {"missing_entries", std::move(missing)},
                                 {"duplicate_images", std::move(duplicates)}});
        }
    }
    return {{"summary", s}};
}

// Keeps no images back: each is written and flushed as it is reported, so a reader of the stream
// can follow a long run, and lines already written stay useful if the run ends early. Unreadable
// images go to the same stream in the same form, and end() adds the summary as the last line.
class JsonLinesRenderer : public CheckRenderer {
  public:
    explicit JsonLinesRenderer(std::ostream& out) : out_(out) {}

    void image(const Listing& l, const ImageOutcome& o) override {
        out_ << cli::jsonLine(outcomeJson(l, o)) << std::flush;
    }
    void unreadable(const Listing& l, const ImageOutcome& o) override {
        out_ << cli::jsonLine(outcomeJson(l, o)) << std::flush;
    }

    void end(const CheckSummary& s) override {
        out_ << cli::jsonLine(summaryJson(s.tally, s.dats, s.found, s.signal)) << std::flush;
    }

  private:
    // Held by reference, so the stream must outlive the renderer.
    std::ostream& out_;
};

} // namespace

std::unique_ptr<CheckRenderer> jsonLinesRenderer(std::ostream& out) {
    return std::make_unique<JsonLinesRenderer>(out);
}

} // namespace cardimages
