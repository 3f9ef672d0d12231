// check's CSV (RFC 4180): a header row, then one row per image, the fields escaped as text output escapes
// them.
#include "images/output/check_renderer.h"
#include "images/output/csv_field.h"
#include "images/output/image_report.h"

namespace cardimages {

// The field a,"b" comes out as "a,""b""", while one without special characters is returned
// unchanged.
std::string csvField(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string s = "\"";
    for (const char c : field) {
        s += c == '"' ? "\"\"" : std::string(1, c);
    }
    return s + "\"";
}

namespace {

/// Rows end in CRLF.
std::string csvHeader() {
    // The twelve names must stay in the order in which csvRow fills its fields.
    return "path,verdict,dat,game,rom,form,size,crc32,md5,sha1,sha256,problem\r\n";
}

// Builds 2 + 4 + 5 + 1 fields to fit the header. Only the first match is shown, even when there
// are several.
std::string csvRow(const Listing& l) {
    std::vector<std::string> f = {l.path, verdictName(l.verdict)};
    if (!l.matches.empty()) {
        const ListedMatch& m = l.matches.front();
        f.insert(f.end(), {m.dat, m.rom.game, m.rom.name, formName(m.form)});
    } else {
        // Empty fields hold the places of the match columns, and likewise below for size and
        // digests, so that later values stay under their headings.
        f.insert(f.end(), 4, "");
    }
    if (l.image) {
        const Digests& d = l.image->digests;
        f.insert(f.end(), {std::to_string(totalSize(l.parts)), d.crc32, d.md5, d.sha1, d.sha256});
    } else {
        f.insert(f.end(), 5, "");
    }
    f.push_back(listingProblem(l));
    std::string row;
    for (size_t i = 0; i < f.size(); i++) {
        // Escaping comes before quoting, so the quotes are decided on the text that is really
        // written.
        row += (i == 0 ? "" : ",") + csvField(cli::printable(f[i]));
    }
    return row + "\r\n";
}

// Keeps a reference to the stream, which must outlive the renderer. Each row is flushed, so a
// reader sees it at once.
class CsvRenderer : public CheckRenderer {
  public:
    explicit CsvRenderer(std::ostream& out) : out_(out) {}

    void begin(size_t) override { out_ << csvHeader() << std::flush; }
    void image(const Listing& l, const ImageOutcome&) override { out_ << csvRow(l) << std::flush; }
    void unreadable(const Listing& l, const ImageOutcome&) override { out_ << csvRow(l) << std::flush; }
    void end(const CheckSummary&) override {}

  private:
    std::ostream& out_;
};

} // namespace

std::unique_ptr<CheckRenderer> csvRenderer(std::ostream& out) {
    return std::make_unique<CsvRenderer>(out);
}

} // namespace cardimages
