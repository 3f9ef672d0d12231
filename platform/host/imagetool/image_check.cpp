#include "host/imagetool/image_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "host/imagetool/check_cache.h"
#include "host/imagetool/check_progress.h"
#include "host/imagetool/check_record.h"
#include "host/imagetool/check_runner.h"
#include "host/imagetool/check_stop.h"
#include "host/imagetool/dat_collection.h"
#include "host/imagetool/fixdat.h"
#include "host/imagetool/image_report.h"
#include "host/imagetool/image_verify.h"
#include "host/imagetool/progress.h"
#include "host/imagetool/split_image.h"

namespace hzn::host::imagetool {

namespace {

constexpr int kFailed = 1;
constexpr int kUnreadable = 2;

/// What one image's check found, held until it is printed in its turn.
struct Outcome {
    enum class State { Abandoned, Checked, Unreadable };
    State state = State::Abandoned;
    int status = 0;
    nlohmann::ordered_json json;
    std::string text;
    std::string warnings;  ///< lines for standard error before the result (the cache's)
    CollectionMatch match; ///< what the image is to each DAT
    bool checksPass = false;
};

/// What every image's check shares.
struct CheckContext {
    const DatCollection* dats = nullptr; ///< null without --dat
    FormPolicy policy;
    CheckCache* cache = nullptr;
    CheckProgress* progress = nullptr;
};

/// The bytes of an image as check reads them: counted (for the report and the progress line), and cut
/// off once a signal asked to stop, so that the image is abandoned rather than finished.
class WatchedSource : public format::ByteSource {
  public:
    WatchedSource(format::ByteSource& src, CheckProgress& progress) : src_(src), progress_(progress) {}
    u64 size() const override { return src_.size(); }
    bool readAt(u64 off, std::span<u8> dst) override {
        if (StopOnSignal::signal() != 0) {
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
    u64 bytesRead() const { return read_; }
    bool stopped() const { return stopped_; }

  private:
    format::ByteSource& src_;
    CheckProgress& progress_;
    u64 read_ = 0;
    bool stopped_ = false;
};

bool sameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// After the read: Done when every part is still what was read, by its open file and by its name (device,
/// inode, size, modification and change times as when it was opened) and no part file appeared after the
/// last; otherwise Changed, or Failed when that cannot be told, with why.
SplitImage::Outcome unchangedSinceOpened(const SplitImage& img, std::string& why) {
    if (const SplitImage::Outcome o = img.unchanged(why); o != SplitImage::Outcome::Done) {
        return o;
    }
    // unchanged() compares all but the change time; the name still names the file read, so its state now is
    // the open file's.
    for (size_t i = 0; i < img.parts().size(); i++) {
        struct stat now;
        if (const int e = io::statAt(img.dirFd(), img.partName(i), now)) {
            why = img.parts()[i].path + ": " + std::strerror(e);
            return e == ENOENT ? SplitImage::Outcome::Changed : SplitImage::Outcome::Failed;
        }
        if (!sameIdentity(now, img.partStat(i))) {
            why = img.parts()[i].path + " changed while it was being read";
            return SplitImage::Outcome::Changed;
        }
    }
    return SplitImage::Outcome::Done;
}

Outcome unreadable(const std::string& path, const std::string& why) {
    Outcome o;
    o.state = Outcome::State::Unreadable;
    o.status = kUnreadable;
    o.json = {{"path", path}, {"error", why}, {"ok", false}};
    o.text = unreadableLine(path, why) + "\n";
    return o;
}

/// "2026-12-21 08:10:00 UTC": when a cached verdict was made.
std::string utcTime(s64 unixTime) {
    const std::time_t t = std::time_t(unixTime);
    std::tm tm{};
    char buf[40] = "?";
    if (::gmtime_r(&t, &tm) != nullptr) {
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    }
    return buf;
}

/// The verdict of `img` from the cache, when it holds one for exactly these parts.
bool fromCache(CheckCache& cache, const std::vector<PartIdentity>& ids, const FormPolicy& policy,
               ImageVerdict& v, s64& checkedAt, std::string& warnings) {
    std::string warning;
    const std::optional<CachedRecord> rec = cache.find(ids, warning);
    if (!warning.empty()) {
        warnings += "carddump: " + printable(warning) + "\n";
    }
    if (!rec || !verdictFromRecord(rec->record, policy, v)) {
        return false;
    }
    checkedAt = rec->checkedAt;
    return true;
}

/// The DAT result a verdict shows: the first DAT's whose entry a form matched (`which`), or when none
/// matched, the nearest entries of every DAT.
DatResult shownMatch(const CollectionMatch& m, size_t& which) {
    DatResult shown;
    for (size_t i = 0; i < m.results.size(); i++) {
        if (m.results[i].match) {
            which = i;
            return m.results[i];
        }
        shown.nearest.insert(shown.nearest.end(), m.results[i].nearest.begin(), m.results[i].nearest.end());
    }
    return shown;
}

/// Verifies one image, or takes its verdict from the cache; what it found, as text and as JSON, for
/// runCheck to pass on in its turn.
Outcome checkOne(const std::string& path, const CheckContext& ctx) {
    SplitImage img;
    std::string err;
    if (!img.open(path, err)) {
        return unreadable(path, err);
    }
    std::vector<PartIdentity> ids;
    for (size_t i = 0; i < img.parts().size(); i++) {
        ids.push_back(identityOf(img.partStat(i)));
    }
    Outcome o;
    ImageVerdict v;
    std::string datName;
    s64 checkedAt = 0;
    u64 bytesRead = 0;
    const bool cached = ctx.cache && fromCache(*ctx.cache, ids, ctx.policy, v, checkedAt, o.warnings);
    if (cached) {
        ctx.progress->skip(img.size());
    } else {
        WatchedSource src(img, *ctx.progress);
        const bool read = verifyImage(src, 0, img.parts(), ctx.policy, "", false, v, err);
        bytesRead = src.bytesRead();
        if (src.stopped()) {
            ctx.progress->skip(img.size() > bytesRead ? img.size() - bytesRead : 0);
            return {}; // abandoned: what was read says nothing
        }
        if (!read || !img.readError().empty()) {
            // A check over bytes that could not be read says nothing about them.
            Outcome u =
                unreadable(path, img.readError().empty() ? err : "read error (" + img.readError() + ")");
            u.warnings = std::move(o.warnings);
            return u;
        }
        std::string why;
        const SplitImage::Outcome same = unchangedSinceOpened(img, why);
        if (same == SplitImage::Outcome::Failed) {
            Outcome u = unreadable(path, why);
            u.warnings = std::move(o.warnings);
            return u;
        }
        if (same == SplitImage::Outcome::Changed) {
            v.checks.insert(v.checks.begin(), Check{"unchanged", false, "changed while checked: " + why});
            v.failed++;
            v.ok = false;
        } else if (ctx.cache) {
            // Only a verdict on bytes that stayed as they were opened is kept.
            std::string warning;
            ctx.cache->store(ids, verdictRecord(v, 0, ctx.policy), s64(std::time(nullptr)), warning);
            if (!warning.empty()) {
                o.warnings += "carddump: " + printable(warning) + "\n";
            }
        }
    }
    o.state = Outcome::State::Checked;
    o.checksPass = v.failed == 0;
    if (ctx.dats) {
        o.match = ctx.dats->match(v.forms, img.parts().front().path);
        size_t which = 0;
        v.dat = shownMatch(o.match, which);
        v.ok = o.checksPass && v.dat->match;
        // With several DATs, the one matched is named.
        if (v.dat->match && ctx.dats->size() > 1) {
            datName = ctx.dats->dat(which).name;
        }
    }
    o.status = v.ok ? 0 : kFailed;
    o.json = verdictJson(path, img.parts(), v, datName);
    o.json["from_cache"] = cached;
    if (cached) {
        o.json["checked_at"] = utcTime(checkedAt);
    }
    o.json["bytes_read"] = bytesRead;
    o.text = verdictText(path, img.parts(), v, datName);
    if (cached) {
        o.text += "  from the cache: checked " + utcTime(checkedAt) + "\n";
    }
    return o;
}

/// The bytes check will read of `path`: its size and its part files' (game.xci1, ...), as far as they can be
/// told without opening them. Only the progress line's estimate rests on it.
u64 expectedBytes(const std::string& path) {
    std::error_code ec;
    u64 total = 0;
    for (unsigned n = 0;; n++) {
        const std::string name = n == 0 ? path : path + std::to_string(n);
        const auto size = std::filesystem::file_size(name, ec);
        if (ec) {
            return total;
        }
        total += size;
    }
}

/// What the summary counts.
struct Tally {
    size_t images = 0, ok = 0, failed = 0, unreadable = 0, skipped = 0;
};

nlohmann::ordered_json summaryJson(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    nlohmann::ordered_json s = {{"images", t.images},
                                {"ok", t.ok},
                                {"failed", t.failed},
                                {"unreadable", t.unreadable},
                                {"skipped", t.skipped}};
    if (signal != 0) {
        s["stopped_by_signal"] = signal;
        s["not_checked"] = found - t.images;
    }
    if (!dats.empty()) {
        s["dats"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < dats.size(); i++) {
            const DatTally d = dats.tally(i);
            nlohmann::ordered_json missing = nlohmann::ordered_json::array();
            dats.forEachMissing(i, [&](const DatRom& r) {
                missing.push_back({{"game", r.game}, {"rom", r.name}});
                return true;
            });
            s["dats"].push_back({{"name", dats.dat(i).name},
                                 {"path", dats.dat(i).path},
                                 {"have", d.have},
                                 {"bad", d.bad},
                                 {"unknown", d.unknown},
                                 {"missing", d.missing},
                                 {"missing_entries", std::move(missing)}});
        }
    }
    return {{"summary", s}};
}

std::string summaryText(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    std::string s = "summary: " + std::to_string(t.images) + (t.images == 1 ? " image" : " images");
    if (signal != 0) {
        s += " (stopped by signal " + std::to_string(signal) + ", " + std::to_string(found - t.images) +
             " not checked)";
    }
    s += ": " + std::to_string(t.ok) + " OK, " + std::to_string(t.failed) + " failed, " +
         std::to_string(t.unreadable) + " could not be read; " + std::to_string(t.skipped) +
         (t.skipped == 1 ? " file" : " files") + " skipped\n";
    for (size_t i = 0; i < dats.size(); i++) {
        const DatTally d = dats.tally(i);
        s += "dat \"" + printable(dats.dat(i).name) + "\" (" + printable(dats.dat(i).path) +
             "): " + std::to_string(d.have) + " have, " + std::to_string(d.bad) + " bad, " +
             std::to_string(d.unknown) + " unknown, " + std::to_string(d.missing) + " missing\n";
        dats.forEachMissing(i, [&](const DatRom& r) {
            s += "  missing \"" + printable(r.game) + "\" rom \"" + printable(r.name) + "\"\n";
            return true;
        });
    }
    return s;
}

} // namespace

unsigned defaultJobs() {
    return std::clamp(defaultCheckJobs(), 1u, kMaxJobs);
}

int runCheck(const std::vector<std::string>& images, const CheckOptions& opts, std::ostream& out,
             std::ostream& err) {
    const StopOnSignal signals;
    DatCollection dats;
    if (!opts.dats.empty()) {
        std::string why;
        if (!dats.load(opts.dats, why)) {
            err << "carddump: cannot use the DAT file: " << printable(why) << "\n";
            return kUnreadable;
        }
    }
    // An OUT that exists is refused before any work.
    FixdatOutput fixdat;
    if (opts.fixdat) {
        std::string why;
        if (!fixdat.open(*opts.fixdat, why)) {
            err << "carddump: " << printable(why) << "\n";
            return kUnreadable;
        }
    }
    std::unique_ptr<CheckCache> cache;
    if (opts.cache) {
        std::string warning;
        cache = CheckCache::open(*opts.cache, kChecksVersion, warning);
        if (!warning.empty()) {
            err << "carddump: " << printable(warning) << "\n";
        }
    }
    u64 totalBytes = 0;
    for (const std::string& path : images) {
        totalBytes += expectedBytes(path);
    }
    CheckProgress progress(images.size(), totalBytes, Progress::wanted(opts.quiet));
    std::vector<Outcome> outcomes(images.size());
    const unsigned jobs = opts.jobs == 0 ? defaultJobs() : opts.jobs;
    const CheckContext ctx{dats.empty() ? nullptr : &dats, FormPolicy{dats.entrySizes(), opts.formsAll},
                           cache.get(), &progress};

    int status = 0;
    Tally tally;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    OrderedWork work;
    work.work = [&](size_t i) {
        try {
            outcomes[i] = checkOne(images[i], ctx);
        } catch (const std::exception& e) {
            // Out of memory or threads: this image is not checked, the others go on.
            outcomes[i] = unreadable(images[i], e.what());
        }
    };
    work.deliver = [&](size_t i) {
        Outcome o = std::move(outcomes[i]);
        progress.imageDone();
        progress.clear();
        err << o.warnings << std::flush;
        if (o.state == Outcome::State::Abandoned) {
            return;
        }
        tally.images++;
        (o.state == Outcome::State::Unreadable ? tally.unreadable
         : o.status == 0                       ? tally.ok
                                               : tally.failed)++;
        status = std::max(status, o.status);
        if (o.state == Outcome::State::Checked && !dats.empty()) {
            dats.record(o.match, o.checksPass);
        }
        switch (opts.format) {
        case CheckFormat::Json:
            all.push_back(std::move(o.json));
            break;
        case CheckFormat::Jsonl:
            out << jsonLine(o.json) << std::flush;
            break;
        case CheckFormat::Text:
            (o.state == Outcome::State::Unreadable ? err : out) << o.text << std::flush;
            break;
        }
    };
    work.stopped = [] { return StopOnSignal::signal() != 0; };
    work.tick = [&] { progress.draw(); };
    // Results wait in order for the one before them; at most this many, so that memory stays bounded.
    const size_t window = std::max<size_t>(64, size_t(jobs) * 8);
    runOrdered(images.size(), jobs, window, work);
    progress.clear();

    const int signal = StopOnSignal::signal();
    switch (opts.format) {
    case CheckFormat::Json:
        out << jsonText(images.size() == 1 && all.size() == 1 ? all[0] : all) << std::flush;
        break;
    case CheckFormat::Jsonl:
        out << jsonLine(summaryJson(tally, dats, images.size(), signal)) << std::flush;
        break;
    case CheckFormat::Text:
        // One image's verdict says it all, as it always has.
        if (images.size() > 1 || signal != 0) {
            out << summaryText(tally, dats, images.size(), signal) << std::flush;
        }
        break;
    }
    if (signal != 0) {
        err << "carddump: interrupted: " << tally.images << " of " << images.size() << " images checked"
            << (opts.fixdat ? "; no fixdat written" : "") << "\n";
        return 128 + signal;
    }
    if (opts.fixdat) {
        std::string why;
        if (!fixdat.write(dats, why)) {
            err << "carddump: " << printable(why) << "\n";
            return kUnreadable;
        }
    }
    return status;
}

} // namespace hzn::host::imagetool
