#include "host/imagetool/image_check.h"

#include <algorithm>

#include "host/imagetool/image_report.h"
#include "host/imagetool/image_verify.h"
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

Outcome checkOne(const std::string& path, const DatRoms* dat, const CheckOptions& opts) {
    Outcome o;
    SplitImage img;
    std::string err;
    ImageVerdict v;
    const bool read = img.open(path, err) && verifyImage(img, img.parts(), dat, "checking " + printable(path),
                                                         Progress::wanted(opts.quiet), v, err);
    if (!read || !img.readError().empty()) {
        // A check over bytes that could not be read says nothing about them.
        if (!img.readError().empty()) {
            err = "read error (" + img.readError() + ")";
        }
        o.status = kUnreadable;
        o.json = {{"path", path}, {"error", err}, {"ok", false}};
        o.text = "carddump: " + printable(path) + ": cannot be read: " + printable(err) + "\n";
        return o;
    }
    const CardAnalysis& a = v.analysis;
    const std::vector<Check>& checks = v.checks;
    const Digests& digests = v.digests;
    const size_t failed = v.failed;
    const bool ok = v.ok;
    const DatResult match = v.dat.value_or(DatResult{});
    o.status = ok ? 0 : kFailed;

    // JSON.
    nlohmann::ordered_json j = imageJson(path, img.parts(), a);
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
        nlohmann::ordered_json dj = {{"matched", match.match.has_value()}};
        if (match.match) {
            dj["game"] = match.match->game;
            dj["rom"] = match.match->name;
        } else {
            dj["nearest"] = nlohmann::ordered_json::array();
            for (const DatNear& n : match.nearest) {
                dj["nearest"].push_back({{"game", n.rom.game}, {"rom", n.rom.name}, {"differs", n.differs}});
            }
        }
        j["dat"] = dj;
    }
    j["ok"] = ok;
    o.json = std::move(j);

    // Text: the verdict, the facts, every check (failures first), the digests, the DAT entry, a summary.
    std::string& t = o.text;
    t = printable(path) + ": " + (ok ? "OK" : "FAILED") + "\n" + imageText(img.parts(), a);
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
                t += "    " + romText(n.rom) + ": " + n.differs + " differ" +
                     (n.differs.find(',') == std::string::npos ? "s" : "") + "\n";
            }
        }
    }
    if (failed == 0) {
        t += "  all " + std::to_string(checks.size()) + " checks passed" +
             (dat && !match.match ? ", but no DAT entry matches\n" : "\n");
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
    DatRoms dat;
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
