/*
 * Lists the selected partitions and files of a card image with the verdict on each one's hashed
 * region, as text or JSON. runLs first asks whether the path names an image inside an archive; if
 * so, archivedLs verifies the whole image in one pass over its members, otherwise the image is
 * opened and only the selected regions are read. Both ways end in an ImageContents with its
 * selection made and a Verdicts built from it by verdictsOf. lsJson and lsText walk those two side
 * by side by index, so the verdicts must come from the same selection.
 */
#include "images/commands/image_ls.h"

#include "images/card/stream_verify.h"
#include "images/reading/archive_finder.h"
#include "images/card/image_contents.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

using Json = nlohmann::ordered_json;

// Adds the verdict to an object the caller has begun, so its own keys come first; "detail" is
// present only when the check failed.
Json verdictJson(Json j, const Check& c) {
    j["ok"] = c.ok;
    if (!c.ok) {
        j["detail"] = c.detail;
    }
    return j;
}

Json lsJson(ImageContents& c, const Verdicts& l) {
    Json j = imageJson(c.path(), c.parts(), c.analysis());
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
        // Set before the loop, so a partition with no selected files still has "files" as an empty
        // array.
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
    // True exactly when the callers return kPassed: both are decided by failed() being empty.
    j["ok"] = l.failed().empty();
    return j;
}

std::string verdictWord(const Check& c) {
    return c.ok ? "ok" : "FAIL: " + cli::printable(c.detail);
}

std::string lsText(ImageContents& c, const Verdicts& l) {
    std::string t = cli::printable(c.path()) + "\n" + imageText(c.parts(), c.analysis());
    if (c.keyArea() != 0) {
        t += "  offsets listed: in the file, the key area counted (the card's own + " +
             hzn::format::hexString(c.keyArea()) + ")\n";
    }
    // Text names only the card checks that failed; lsJson gives them all.
    for (const Check& k : l.card) {
        if (!k.ok) {
            t += "  FAIL  " + cli::printable(k.what) + ": " + cli::printable(k.detail) + "\n";
        }
    }
    for (size_t i = 0; i < c.selected().size(); i++) {
        const ContentPartition& p = c.selected()[i];
        // The count is of all the partition's files (p.info->files), while the table below holds
        // only the selected ones (p.files), so it can exceed the rows shown.
        t += "  partition " + cli::printable(p.info->name) + ": offset " +
             hzn::format::hexString(p.fileOffset) + ", " + std::to_string(p.info->size) + " bytes, " +
             countOf(p.info->files.size(), "file", "files") + ", header " + verdictWord(l.partitions[i]) +
             "\n";
        if (p.files.empty()) {
            continue;
        }
        // Starts at the length of the heading "name" and is measured on the printable form, since
        // that is what gets printed. With "program.dat" (11) as the longest name, the column is
        // asked for at 13, two of them the gap.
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

/// The results of the selected entries' hashed regions, as one pass over the image found them: a region's
/// result is the first failed check naming it, else a passed one.
RegionResults regionResults(const ImageContents& c, const ImageVerdict& v) {
    RegionResults results;
    for (const size_t i : c.regionsToCheck(true)) {
        const std::string& what = c.analysis().regions[i].what;
        // Stands until a check names the region, so one the pass never reported counts as failed,
        // not as passed.
        Check result{what, false, "not hashed"};
        for (const Check& k : v.checks) {
            // A pass replaces only the placeholder, a failure replaces either and ends the search:
            // checks of pass, fail A, fail B for one region give fail A.
            if (k.what == what && (!k.ok || !result.ok)) {
                result = k;
                if (!k.ok) {
                    break;
                }
            }
        }
        results[i] = result;
    }
    return results;
}

/// ls of an image inside an archive: one pass over its members verifies every hashed region, and the
/// listing is made from what the pass found.
int archivedLs(const ArchivedImage& img, const std::vector<std::string>& names, bool json, std::ostream& out,
               std::ostream& err) {
    MemberStream member(img);
    std::vector<ImagePart> parts;
    for (const MemberRef& p : img.parts) {
        parts.push_back({img.archive + "/" + p.name, p.size});
    }
    StreamForm form;
    ImageVerdict v;
    std::string why;
    if (verifyStream(member, parts, FormPolicy{}, form, v, why) != StreamResult::Verified) {
        say(err) << unreadableText(img.path, why);
        return exit_status::kCannotReadOrWrite;
    }
    if (v.analysis.kind == ImageKind::Card && !v.analysis.header) {
        say(err) << img.path << ": not a card image: " << v.checks.front().detail;
        return exit_status::kCheckFailed;
    }
    // The pass gave the analysis' own checks to the verdict, with those of the regions.
    CardAnalysis a = std::move(v.analysis);
    // Copied, not moved: regionResults still reads v.checks below. It takes the regions from c, as
    // v.analysis has been moved from by then.
    a.checks = v.checks;
    ImageContents c;
    c.adopt(img.path, std::move(a), form.keyArea, parts);
    // Names are looked up only after the pass, so one that selects nothing is reported once the
    // image has been read.
    if (!c.select(names, why)) {
        say(err) << why;
        return exit_status::kCannotReadOrWrite;
    }
    const Verdicts l = verdictsOf(c, regionResults(c, v));
    out << (json ? cli::jsonText(lsJson(c, l)) : lsText(c, l));
    return l.failed().empty() ? exit_status::kPassed : exit_status::kCheckFailed;
}

} // namespace

int runLs(const std::string& path, const std::vector<std::string>& names, bool json, std::ostream& out,
          std::ostream& err) {
    ArchivedImage member;
    std::string notMember;
    const ListResult r = givenMember(path, member, notMember);
    if (r == ListResult::Failed) {
        say(err) << notMember;
        return exit_status::kCannotReadOrWrite;
    }
    if (r == ListResult::Listed) {
        return archivedLs(member, names, json, out, err);
    }
    ImageContents c;
    if (const int s = c.open(path, err)) {
        return s;
    }
    std::string why;
    if (!c.select(names, why)) {
        say(err) << why;
        return exit_status::kCannotReadOrWrite;
    }
    const Verdicts l = verdictsOf(c, checkRegions(c, c.regionsToCheck(true)));
    // Asked after checkRegions, which does the reading, and before any output: a read error then
    // gives status 2 and no listing, rather than passing for a failed check with status 1.
    if (!c.file().readError().empty()) {
        say(err) << unreadableText(path, c.file().readError());
        return exit_status::kCannotReadOrWrite;
    }
    out << (json ? cli::jsonText(lsJson(c, l)) : lsText(c, l));
    return l.failed().empty() ? exit_status::kPassed : exit_status::kCheckFailed;
}

} // namespace cardimages
