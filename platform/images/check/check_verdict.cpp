#include "images/check/check_verdict.h"

#include <sys/statfs.h>

#include <algorithm>
#include <ctime>

#include "images/card/image_verify.h"
#include "images/check/archive_verdict.h"
#include "images/check/check_record.h"
#include "images/commands/signal_handlers.h"
#include "images/output/exit_status.h"
#include "images/output/messages.h"
#include "images/reading/image_source.h"
#include "cli/quote.h"

namespace cardimages {

namespace {

/// The bytes of an image as check reads them: counted (for the report and the progress line), and cut
/// off once a signal asked to stop, so that the image is abandoned rather than finished.
class WatchedSource : public hzn::format::ByteSource {
  public:
    WatchedSource(hzn::format::ByteSource& src, CheckProgress& progress) : src_(src), progress_(progress) {}
    std::uint64_t size() const override { return src_.size(); }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override {
        if (SignalPolicy::stopSignal() != 0) {
            stopped_ = true;
            return false;
        }
        if (!src_.readAt(off, dst)) {
            return false;
        }
        read_ += dst.size();
        progress_.read(dst.size());
        return true;
    }
    std::uint64_t bytesRead() const { return read_; }
    bool stopped() const { return stopped_; }

  private:
    hzn::format::ByteSource& src_;
    CheckProgress& progress_;
    std::uint64_t read_ = 0;
    bool stopped_ = false;
};

/// The verdict of `img` from the cache, when it holds one for exactly these parts.
bool fromCache(CheckCache& cache, const std::vector<PartIdentity>& ids, const FormPolicy& policy,
               ImageVerdict& v, std::int64_t& checkedAt, std::string& warnings) {
    std::string warning;
    const std::optional<CachedRecord> rec = cache.find(ids, warning);
    if (!warning.empty()) {
        warnings += messageLine(warning);
    }
    if (!rec || !verdictFromRecord(rec->record, policy, v)) {
        return false;
    }
    checkedAt = rec->checkedAt;
    return true;
}

/// Opens the image's files without reading any byte.
bool openFiles(const CheckItem& item, SplitImage& files, std::string& err) {
    return item.where ? files.openParts(item.where->dir, item.where->parts, err)
                      : files.openSplit(item.path, err);
}

std::vector<PartIdentity> identities(const SplitImage& files) {
    std::vector<PartIdentity> ids;
    // The parts left over from another dump too: the parts check names them.
    for (size_t i = 0; i < files.fileCount(); i++) {
        ids.push_back(identityOf(files.partStat(i)));
    }
    return ids;
}

/// Whether a part of the image lies on a FUSE file system: its server gives the device, inode and times,
/// which need not change when the bytes do (a mount's view of other files), so they prove no sameness.
bool onFuse(const SplitImage& files) {
    constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
    for (size_t i = 0; i < files.parts().size(); i++) {
        struct statfs fs;
        if (::fstatfs(files.partFd(i), &fs) == 0 && fs.f_type == kFuseMagic) {
            return true;
        }
    }
    return false;
}

/// Reads and verifies the image: false (with `err`) when it cannot be read, `abandoned` when a signal cut
/// the read short.
bool verifyOnce(ImageSource& source, const CheckContext& ctx, ImageVerdict& v, std::uint64_t& bytesRead,
                bool& abandoned, std::string& err) {
    // Telling the image's form read its first bytes already.
    bytesRead = std::min<std::uint64_t>(kSniffSize, source.file().size());
    WatchedSource watched(source.file(), *ctx.progress);
    OffsetSource card(watched, source.keyArea());
    CardAnalysis a;
    bool read = analyzeImage(source, card, a, err);
    // The padding hashed for full forms counts on the progress line as the bytes read do.
    const PaddingWatch padding{[&](std::uint64_t n) { ctx.progress->expect(n); },
                               [&](std::uint64_t n) { ctx.progress->read(n); }};
    read = read && verifyImage(watched, source.keyArea(), std::move(a), source.file().partFiles(), ctx.policy,
                               "", false, v, err, padding);
    bytesRead += watched.bytesRead();
    abandoned = watched.stopped();
    return read;
}

} // namespace

ImageOutcome unreadableOutcome(const std::string& why) {
    ImageOutcome o;
    o.state = ImageOutcome::State::Unreadable;
    o.error = why;
    return o;
}

ImageOutcome checkOne(const CheckItem& item, const CheckContext& ctx) {
    if (item.archived || !item.unreadable.empty()) {
        return checkArchived(item, ctx);
    }
    const std::string& path = item.path;
    std::string err;
    ImageOutcome o;
    ImageVerdict v;
    std::vector<ImagePart> parts;
    std::int64_t checkedAt = 0;
    std::uint64_t bytesRead = 0;
    bool cached = false, keep = ctx.cache != nullptr;
    if (ctx.cache) {
        // Looked up before the image is read at all.
        SplitImage files;
        const bool opened = openFiles(item, files, err);
        if (opened && onFuse(files)) {
            keep = false;
            o.warnings += messageLine(path + ": " + kNotCachedOnFuse +
                                      ": read again, and no verdict kept in the cache");
        } else if (opened && fromCache(*ctx.cache, identities(files), ctx.policy, v, checkedAt, o.warnings)) {
            cached = true;
            parts = files.parts();
            ctx.progress->skip(files.size());
        }
    }
    if (!cached) {
        ImageSource source;
        if (!(item.where ? source.open(*item.where, err) : source.open(path, err))) {
            ImageOutcome u = unreadableOutcome(err);
            u.warnings = std::move(o.warnings);
            return u;
        }
        SplitImage& img = source.file();
        parts = img.parts();
        bool abandoned = false;
        const bool read = verifyOnce(source, ctx, v, bytesRead, abandoned, err);
        if (abandoned) {
            ctx.progress->skip(img.size() > bytesRead ? img.size() - bytesRead : 0);
            return {}; // abandoned: what was read says nothing
        }
        if (!read || !img.readError().empty()) {
            // A check over bytes that could not be read says nothing about them.
            ImageOutcome u =
                unreadableOutcome(img.readError().empty() ? err : "read error (" + img.readError() + ")");
            u.warnings = std::move(o.warnings);
            return u;
        }
        std::string why;
        const SplitImage::Outcome same = img.unchanged(why);
        if (same == SplitImage::Outcome::Failed) {
            ImageOutcome u = unreadableOutcome(why);
            u.warnings = std::move(o.warnings);
            return u;
        }
        if (same == SplitImage::Outcome::Changed) {
            v.checks.insert(v.checks.begin(), Check{"unchanged", false, "changed while checked: " + why});
            v.failed++;
            v.ok = false;
        } else if (keep) {
            // Only a verdict on bytes that stayed as they were opened is kept.
            std::string warning;
            ctx.cache->store(identities(img), verdictRecord(v, source.keyArea(), ctx.policy),
                             std::int64_t(std::time(nullptr)), warning);
            if (!warning.empty()) {
                o.warnings += messageLine(warning);
            }
        }
    }
    o.state = ImageOutcome::State::Checked;
    o.verdict = std::move(v);
    o.parts = std::move(parts);
    o.cached = cached;
    o.cacheUnused = ctx.cache && !keep;
    o.checkedAt = checkedAt;
    o.bytesRead = bytesRead;
    return o;
}

} // namespace cardimages
