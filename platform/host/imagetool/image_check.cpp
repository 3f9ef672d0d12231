#include "host/imagetool/image_check.h"

#include <algorithm>

#include "host/imagetool/card_checks.h"
#include "host/imagetool/dat_file.h"
#include "host/imagetool/digests.h"
#include "host/imagetool/image_report.h"
#include "host/imagetool/progress.h"
#include "host/imagetool/split_image.h"

namespace hzn::host::imagetool {

namespace {

constexpr int kFailed = 1;
constexpr int kUnreadable = 2;

struct Outcome {
    int status = 0;
    nlohmann::ordered_json json;
    std::string text;
};

std::string romText(const DatRom& r) {
    return "\"" + printable(r.game) + "\" rom \"" + printable(r.name) + "\"";
}

// The parts check: a part that follows one shorter than a full part cannot come from the same dump.
Check partsCheck(const SplitImage& img) {
    const size_t stale = img.firstStalePart();
    if (stale == img.parts().size()) {
        return {"parts", true, ""};
    }
    const ImagePart& shortPart = img.parts()[stale - 1];
    std::string leftOver;
    for (size_t i = stale; i < img.parts().size(); i++) {
        leftOver += (leftOver.empty() ? "" : ", ") + img.parts()[i].path;
    }
    return {"parts", false,
            leftOver + " follow" + (img.parts().size() - stale == 1 ? "s " : " ") + shortPart.path + " of " +
                std::to_string(shortPart.size) + " bytes (a full part holds at least " +
                std::to_string(kMinFullPartSize) + "): left over from another dump"};
}

Outcome checkOne(const std::string& path, const std::vector<DatRom>* dat, const CheckOptions& opts) {
    Outcome o;
    SplitImage img;
    std::string err;
    CardAnalysis a;
    if (!img.open(path, err) || !analyzeCard(img, a, err)) {
        o.status = kUnreadable;
        o.json = {{"path", path}, {"error", err}, {"ok", false}};
        o.text = "carddump: " + path + ": cannot be read: " + err + "\n";
        return o;
    }
    // One sequential read: the digests, every hashed region, and the padding past the data end.
    RegionHasher hasher(a.regions);
    bool paddingBlank = true;
    const u64 paddingFrom = a.header ? a.dataEnd : img.size();
    Progress progress("checking " + path, img.size(), Progress::wanted(opts.quiet));
    Digests digests;
    const bool read = digestSource(
        img,
        [&](u64 off, std::span<const u8> b) {
            hasher.feed(off, b);
            if (paddingBlank && off + b.size() > paddingFrom) {
                const size_t from = off >= paddingFrom ? 0 : size_t(paddingFrom - off);
                paddingBlank = std::all_of(b.begin() + long(from), b.end(), [](u8 v) { return v == 0xFF; });
            }
            progress.advance(b.size());
        },
        digests, err);
    progress.finish();
    if (!read) {
        o.status = kUnreadable;
        o.json = {{"path", path}, {"error", err}, {"ok", false}};
        o.text = "carddump: " + path + ": cannot be read: " + err + "\n";
        return o;
    }

    std::vector<Check> checks = a.checks;
    if (img.parts().size() > 1) {
        checks.push_back(partsCheck(img));
    }
    if (a.header && a.state == SizeState::Untrimmed) {
        checks.push_back(
            {"padding", paddingBlank, paddingBlank ? "" : "bytes past the valid data end are not all 0xFF"});
    }
    for (Check& c : hasher.results()) {
        checks.push_back(std::move(c));
    }
    std::stable_partition(checks.begin(), checks.end(), [](const Check& c) { return !c.ok; });
    const size_t failed =
        size_t(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return !c.ok; }));

    DatResult match;
    if (dat) {
        match = matchDat(*dat, img.size(), digests, path);
    }
    const bool ok = failed == 0 && (!dat || match.match);
    o.status = ok ? 0 : kFailed;

    // JSON.
    nlohmann::ordered_json j = imageJson(path, img, a);
    j["checks"] = nlohmann::ordered_json::array();
    for (const Check& c : checks) {
        nlohmann::ordered_json cj = {{"what", c.what}, {"ok", c.ok}};
        if (!c.ok) {
            cj["detail"] = c.detail;
        }
        j["checks"].push_back(cj);
    }
    j["digests"] = {
        {"crc32", digests.crc32}, {"md5", digests.md5}, {"sha1", digests.sha1}, {"sha256", digests.sha256}};
    if (dat) {
        nlohmann::ordered_json dj = {{"matched", match.match != nullptr}};
        if (match.match) {
            dj["game"] = match.match->game;
            dj["rom"] = match.match->name;
        } else {
            dj["nearest"] = nlohmann::ordered_json::array();
            for (const DatNear& n : match.nearest) {
                dj["nearest"].push_back(
                    {{"game", n.rom->game}, {"rom", n.rom->name}, {"differs", n.differs}});
            }
        }
        j["dat"] = dj;
    }
    j["ok"] = ok;
    o.json = std::move(j);

    // Text: the verdict, the facts, every check (failures first), the digests, the DAT entry, a summary.
    std::string& t = o.text;
    t = path + ": " + (ok ? "OK" : "FAILED") + "\n" + imageText(img, a);
    for (const Check& c : checks) {
        t += std::string(c.ok ? "  ok    " : "  FAIL  ") + printable(c.what) +
             (c.ok ? "" : ": " + printable(c.detail)) + "\n";
    }
    t += "  crc32  " + digests.crc32 + "\n  md5    " + digests.md5 + "\n  sha1   " + digests.sha1 +
         "\n  sha256 " + digests.sha256 + "\n";
    if (dat) {
        if (match.match) {
            t += "  dat: matches " + romText(*match.match) + "\n";
        } else {
            t += "  dat: no entry matches";
            t += match.nearest.empty() ? " (none of the same size or name)\n" : "; nearest:\n";
            for (const DatNear& n : match.nearest) {
                t += "    " + romText(*n.rom) + ": " + n.differs + " differ" +
                     (n.differs.find(',') == std::string::npos ? "s" : "") + "\n";
            }
        }
    }
    if (failed == 0) {
        t += "  all " + std::to_string(checks.size()) + " checks passed\n";
    } else {
        t += "  " + std::to_string(failed) + " of " + std::to_string(checks.size()) + " checks failed:";
        for (size_t i = 0; i < failed; i++) {
            t += " " + printable(checks[i].what);
        }
        t += "\n";
    }
    return o;
}

} // namespace

int runCheck(const std::vector<std::string>& images, const CheckOptions& opts, std::ostream& out,
             std::ostream& err) {
    std::vector<DatRom> dat;
    if (opts.dat) {
        std::string why;
        if (!loadDat(*opts.dat, dat, why)) {
            err << "carddump: cannot use the DAT file: " << printable(why) << "\n";
            return kUnreadable;
        }
    }
    int status = 0;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const std::string& path : images) {
        Outcome o = checkOne(path, opts.dat ? &dat : nullptr, opts);
        status = std::max(status, o.status);
        if (opts.json) {
            all.push_back(std::move(o.json));
        } else {
            (o.status == kUnreadable ? err : out) << o.text << std::flush;
        }
    }
    if (opts.json) {
        out << jsonText(images.size() == 1 ? all[0] : all) << std::flush;
    }
    return status;
}

} // namespace hzn::host::imagetool
