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
        const Check& c = v.checks.front();
        std::string s = c.what + ": " + c.detail;
        if (v.failed > 1) {
            s += " (and " + std::to_string(v.failed - 1) + " more failed)";
        }
        return s;
    }
    if (l.verdict == Verdict::Unknown) {
        std::string s = "no DAT entry matches";
        if (v.dat && !v.dat->nearest.empty()) {
            const DatNear& n = v.dat->nearest.front();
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
        detail = cli::printable(listingProblem(l));
    }
    return s + (detail.empty() ? "" : ": " + detail) + "\n";
}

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

std::string csvHeader() {
    return "path,verdict,dat,game,rom,form,size,crc32,md5,sha1,sha256,problem\r\n";
}

std::string csvRow(const Listing& l) {
    std::vector<std::string> f = {l.path, verdictName(l.verdict)};
    if (!l.matches.empty()) {
        const ListedMatch& m = l.matches.front();
        f.insert(f.end(), {m.dat, m.rom.game, m.rom.name, formName(m.form)});
    } else {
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
        row += (i == 0 ? "" : ",") + csvField(cli::printable(f[i]));
    }
    return row + "\r\n";
}

} // namespace cardimages
