/*
 * Opens card images and judges their content. The header analysis comes first, because it supplies
 * the regions to hash and the offset where padding begins. One pass over the bytes then feeds the
 * digests, the region hasher and the padding test together, and the results are merged into a
 * single list of checks that decides the verdict.
 */
#include "host/imagetool/image_verify.h"

#include <algorithm>
#include <ostream>

#include "host/imagetool/image_report.h"
#include "host/imagetool/progress.h"
#include "host/quote.h"

namespace hzn::host::imagetool {

namespace {

// The parts check: a part that follows one shorter than a full part cannot come from the same dump.
Check partsCheck(const std::vector<ImagePart>& parts) {
    const size_t stale = firstStalePart(parts);
    if (stale == parts.size()) {
        return {"parts", true, ""};
    }
    // A stale index is at least 1, since it is the one after a short part, so this names the part
    // that was too short.
    const ImagePart& shortPart = parts[stale - 1];
    std::string leftOver;
    for (size_t i = stale; i < parts.size(); i++) {
        leftOver += (leftOver.empty() ? "" : ", ") + parts[i].path;
    }
    return {"parts", false,
            leftOver + " follow" + (parts.size() - stale == 1 ? "s " : " ") + shortPart.path + " of " +
                std::to_string(shortPart.size) + " bytes (a full part holds at least " +
                std::to_string(minFullPartSize()) + "): left over from another dump"};
}

} // namespace

bool openImage(const std::string& path, SplitImage& img, CardAnalysis& a, std::ostream& err) {
    std::string why;
    if (img.open(path, why) && analyzeCard(img, a, why)) {
        return true;
    }
    err << unreadableLine(path, why)
        << (img.readError().empty() ? "" : " (" + printable(img.readError()) + ")") << "\n";
    return false;
}

// The verdict is built in a local and moved out last, so a false return leaves `out` as it was.
bool verifyImage(format::ByteSource& src, const std::vector<ImagePart>& parts, const DatRoms* dat,
                 const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err) {
    ImageVerdict v;
    CardAnalysis& a = v.analysis;
    if (!analyzeCard(src, a, err)) {
        return false;
    }
    // One sequential read: the digests, every hashed region, and the padding past the data end.
    RegionHasher hasher(a.regions);
    bool paddingBlank = true;
    // Without a header there is no data end; starting at the image's end means the padding test
    // never runs.
    const u64 paddingFrom = a.header ? a.dataEnd : src.size();
    Progress progress(progressLabel, src.size(), showProgress);
    const bool read = digestSource(
        src,
        [&](u64 off, std::span<const u8> b) {
            hasher.feed(off, b);
            // With padding from 1000, a block of 512 bytes at 800 is tested from its index 200 and
            // the next one from 0. Once false, the flag stays false and later blocks are not
            // scanned.
            if (paddingBlank && off + b.size() > paddingFrom) {
                const size_t from = off >= paddingFrom ? 0 : size_t(paddingFrom - off);
                paddingBlank = std::all_of(b.begin() + long(from), b.end(), [](u8 x) { return x == 0xFF; });
            }
            progress.advance(b.size());
        },
        v.digests, err);
    progress.finish();
    if (!read) {
        return false;
    }

    // `a` refers to v.analysis, whose own list is moved from here; read v.checks afterwards.
    v.checks = std::move(a.checks);
    if (parts.size() > 1) {
        v.checks.push_back(partsCheck(parts));
    }
    if (a.header && a.state == SizeState::Untrimmed) {
        v.checks.push_back(
            {"padding", paddingBlank, paddingBlank ? "" : "bytes past the valid data end are not all 0xFF"});
    }
    for (Check& c : hasher.results()) {
        v.checks.push_back(std::move(c));
    }
    // Stable, so failed and passed checks each keep the order in which they were added.
    std::stable_partition(v.checks.begin(), v.checks.end(), [](const Check& c) { return !c.ok; });
    v.failed = size_t(std::count_if(v.checks.begin(), v.checks.end(), [](const Check& c) { return !c.ok; }));
    if (dat) {
        v.dat = matchDat(*dat, src.size(), v.digests, parts.empty() ? "" : parts.front().path);
    }
    v.ok = v.failed == 0 && (!v.dat || v.dat->match);
    out = std::move(v);
    return true;
}

} // namespace hzn::host::imagetool
