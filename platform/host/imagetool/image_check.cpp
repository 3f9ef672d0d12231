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

/// Verifies one image; what it found, as text and as JSON, for runCheck to pass on.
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
        o.text = unreadableLine(path, err) + "\n";
        return o;
    }
    o.status = v.ok ? 0 : kFailed;
    o.json = verdictJson(path, img.parts(), v);
    o.text = verdictText(path, img.parts(), v);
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
