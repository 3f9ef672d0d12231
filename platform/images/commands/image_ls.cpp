#include "images/commands/image_ls.h"

#include "images/card/image_contents.h"
#include "images/output/image_report.h"

namespace cardimages {

namespace {

using Json = nlohmann::ordered_json;

Json verdictJson(Json j, const Check& c) {
    j["ok"] = c.ok;
    if (!c.ok) {
        j["detail"] = c.detail;
    }
    return j;
}

Json lsJson(ImageContents& c, const Verdicts& l) {
    Json j = imageJson(c.path(), c.file().parts(), c.analysis());
    j["checks"] = Json::array();
    for (const Check& k : l.card) {
        j["checks"].push_back(verdictJson({{"what", k.what}}, k));
    }
    j["partitions"] = Json::array();
    for (size_t i = 0; i < c.selected().size(); i++) {
        const ContentPartition& p = c.selected()[i];
        Json pj = verdictJson({{"name", p.info->name},
                               {"offset", p.fileOffset},
                               {"size", p.info->size},
                               {"header_size", p.info->headerSize},
                               {"hashed_size", p.info->hashedSize}},
                              l.partitions[i]);
        pj["files"] = Json::array();
        for (size_t k = 0; k < p.files.size(); k++) {
            const ContentFile& f = p.files[k];
            pj["files"].push_back(verdictJson({{"name", f.info->name},
                                               {"offset", f.fileOffset},
                                               {"size", f.info->size},
                                               {"hashed_size", f.info->hashedSize}},
                                              l.files[i][k]));
        }
        j["partitions"].push_back(pj);
    }
    j["ok"] = l.failed().empty();
    return j;
}

std::string verdictWord(const Check& c) {
    return c.ok ? "ok" : "FAIL: " + cli::printable(c.detail);
}

std::string lsText(ImageContents& c, const Verdicts& l) {
    std::string t = cli::printable(c.path()) + "\n" + imageText(c.file().parts(), c.analysis());
    if (c.keyArea() != 0) {
        t += "  offsets listed: in the file, the key area counted (the card's own + " +
             hzn::format::hexString(c.keyArea()) + ")\n";
    }
    for (const Check& k : l.card) {
        if (!k.ok) {
            t += "  FAIL  " + cli::printable(k.what) + ": " + cli::printable(k.detail) + "\n";
        }
    }
    for (size_t i = 0; i < c.selected().size(); i++) {
        const ContentPartition& p = c.selected()[i];
        t += "  partition " + cli::printable(p.info->name) + ": offset " +
             hzn::format::hexString(p.fileOffset) + ", " + std::to_string(p.info->size) + " bytes, " +
             countOf(p.info->files.size(), "file", "files") + ", header " + verdictWord(l.partitions[i]) +
             "\n";
        if (p.files.empty()) {
            continue;
        }
        size_t width = 4;
        for (const ContentFile& f : p.files) {
            width = std::max(width, cli::printable(f.info->name).size());
        }
        t += "    " + column("name", width + 2) + column("size", 14) + column("offset", 14) +
             column("hashed", 12) + "check\n";
        for (size_t k = 0; k < p.files.size(); k++) {
            const ContentFile& f = p.files[k];
            t += "    " + column(cli::printable(f.info->name), width + 2) +
                 column(std::to_string(f.info->size), 14) + column(hzn::format::hexString(f.fileOffset), 14) +
                 column(std::to_string(f.info->hashedSize), 12) + verdictWord(l.files[i][k]) + "\n";
        }
    }
    return t + "  " + l.summary() + "\n";
}

} // namespace

int runLs(const std::string& path, const std::vector<std::string>& names, bool json, std::ostream& out,
          std::ostream& err) {
    ImageContents c;
    if (const int s = c.open(path, err)) {
        return s;
    }
    std::string why;
    if (!c.select(names, why)) {
        err << "carddump: " << why << "\n";
        return 2;
    }
    const Verdicts l = verdictsOf(c, checkRegions(c, c.regionsToCheck(true)));
    if (!c.file().readError().empty()) {
        err << unreadableLine(path, c.file().readError()) << "\n";
        return 2;
    }
    out << (json ? cli::jsonText(lsJson(c, l)) : lsText(c, l));
    return l.failed().empty() ? 0 : 1;
}

} // namespace cardimages
