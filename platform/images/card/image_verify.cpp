/*
 * Verifies a card image and computes the digests of its forms in one sequential read. Both
 * verifyImage overloads end in verifyPass, which gives digestForms a visit hook; the hook feeds
 * card bytes to the hashed regions and tests the padding while the digests are made. The results
 * then join the analysis' own checks in one verdict. openImage stands apart: it opens and analyzes
 * an image, and words the failure.
 */
#include "images/card/image_verify.h"

#include "images/card/verify_pass.h"

#include <algorithm>
#include <ostream>

#include "images/output/image_report.h"
#include "images/output/messages.h"
#include "images/reading/image_source.h"
#include "images/output/progress.h"
#include "cli/quote.h"

namespace cardimages {

namespace {

// The parts check: every part file found belongs to the image, none is left over from another dump.
Check partsCheck(const std::vector<ImagePart>& found) {
    const std::string leftOver = leftOverText(found, imagePartCount(found));
    return {"parts", leftOver.empty(), leftOver};
}

} // namespace

bool openImage(ImageSource& src, const std::string& path, CardAnalysis& a, std::ostream& err) {
    std::string why;
    if (src.open(path, why) && analyzeImage(src, a, why)) {
        return true;
    }
    // The read that failed, unless the reason is that read's own words already.
    const std::string& readError = src.file().readError();
    // With `why` "header: short read" and a read error "short read", nothing is appended, so the
    // message does not say it twice.
    const bool said = readError.empty() || why.find(readError) != std::string::npos;
    say(err) << unreadableText(path, why) << (said ? "" : " (" + readError + ")");
    return false;
}

bool verifyImage(hzn::format::ByteSource& file, std::uint64_t keyArea, const std::vector<ImagePart>& parts,
                 const FormPolicy& policy, const std::string& progressLabel, bool showProgress,
                 ImageVerdict& out, std::string& err, const PaddingWatch& padding) {
    OffsetSource card(file, keyArea);
    CardAnalysis a;
    return analyzeCard(card, a, err) && verifyImage(file, keyArea, std::move(a), parts, policy, progressLabel,
                                                    showProgress, out, err, padding);
}

bool verifyImage(hzn::format::ByteSource& file, std::uint64_t keyArea, CardAnalysis analysis,
                 const std::vector<ImagePart>& parts, const FormPolicy& policy,
                 const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err,
                 const PaddingWatch& padding) {
    RegionHasher hasher(analysis.regions);
    const RegionFeed regions{[&](std::uint64_t off, std::span<const std::uint8_t> b) { hasher.feed(off, b); },
                             [&] { return hasher.results(); }};
    return verifyPass(file, keyArea, analysis, parts, policy, progressLabel, showProgress, out, err, padding,
                      regions);
}

bool verifyPass(hzn::format::ByteSource& file, std::uint64_t keyArea, CardAnalysis& a,
                const std::vector<ImagePart>& parts, const FormPolicy& policy,
                const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err,
                const PaddingWatch& padding, const RegionFeed& regions) {
    ImageVerdict v;
    // A file shorter than its key area counts as all key area, which keeps the offsets below
    // inside the file.
    keyArea = std::min(keyArea, file.size());
    v.forms = chooseForms(a, keyArea, policy);
    // One sequential read: the digests of every form, every hashed region, and the padding past the data
    // end. The card's checks see card offsets, past the key area.
    bool paddingBlank = true;
    const std::uint64_t size = file.size();
    // A file offset: with a key area of 0x1000 and a dataEnd of 0x5000, the padding starts at
    // 0x6000.
    const std::uint64_t paddingFrom = keyArea + (a.header ? a.dataEnd : a.imageSize);
    Progress progress(progressLabel, size, showProgress);
    DigestHooks hooks;
    if (!policy.all && policy.paddedDigests) {
        hooks.hashPadding = [&](const FormDigests& f) {
            return policy.paddedDigests(f.size, f.digests.crc32);
        };
    }
    hooks.paddingPlanned = [&](std::uint64_t n) {
        progress.addToTotal(n);
        if (padding.planned) {
            padding.planned(n);
        }
    };
    hooks.visit = [&](std::uint64_t off, std::span<const std::uint8_t> b) {
        progress.advance(b.size());
        // Chunks from the file's end on are padding for longer forms. They count as progress,
        // since paddingPlanned raised the total, but hold no card bytes to check.
        if (off >= size) {
            if (padding.hashed) {
                padding.hashed(b.size());
            }
            return;
        }
        if (off + b.size() <= keyArea) {
            return;
        }
        // A chunk may straddle the key area's end: with keyArea 0x1000, a chunk of 0x4000 bytes at
        // 0 skips 0x1000 and feeds 0x3000 bytes at card offset 0.
        const size_t skip = off >= keyArea ? 0 : size_t(keyArea - off);
        regions.feed(off + skip - keyArea, b.subspan(skip));
        // One byte other than 0xFF settles the check, so later chunks are not scanned. With
        // paddingFrom 0x6000, a chunk of 0x4000 bytes at 0x4000 is scanned from index 0x2000.
        if (paddingBlank && off + b.size() > paddingFrom) {
            const size_t from = off >= paddingFrom ? 0 : size_t(paddingFrom - off);
            paddingBlank =
                std::all_of(b.begin() + long(from), b.end(), [](std::uint8_t x) { return x == 0xFF; });
        }
    };
    const bool read = digestForms(file, keyArea, v.forms, hooks, err);
    progress.finish();
    if (!read) {
        return false;
    }
    v.digests = v.forms[0].digests;

    // Asked for before `a` is moved from, so that a feed working on its regions still finds them.
    std::vector<Check> hashed = regions.results();
    v.analysis = std::move(a);
    v.checks = std::move(v.analysis.checks);
    if (parts.size() > 1) {
        v.checks.push_back(partsCheck(parts));
    }
    if (v.analysis.header && v.analysis.state == SizeState::Untrimmed) {
        v.checks.push_back(
            {"padding", paddingBlank, paddingBlank ? "" : "bytes past the valid data end are not all 0xFF"});
    }
    for (Check& c : hashed) {
        v.checks.push_back(std::move(c));
    }
    // Stable, so each group keeps its order: passed A, failed B, passed C, failed D becomes B, D,
    // A, C.
    std::stable_partition(v.checks.begin(), v.checks.end(), [](const Check& c) { return !c.ok; });
    v.failed = size_t(std::count_if(v.checks.begin(), v.checks.end(), [](const Check& c) { return !c.ok; }));
    v.ok = v.failed == 0;
    // `out` is written only here: a failed read leaves it as the caller had it.
    out = std::move(v);
    return true;
}

} // namespace cardimages
