#include "images/commands/image_check.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "images/check/check_cache.h"
#include "images/check/check_listing.h"
#include "images/check/check_progress.h"
#include "images/check/check_record.h"
#include "images/check/check_runner.h"
#include "images/check/check_stop.h"
#include "images/dat/dat_collection.h"
#include "images/dat/fixdat.h"
#include "images/reading/image_finder.h"
#include "images/output/image_report.h"
#include "images/reading/image_source.h"
#include "images/card/image_verify.h"
#include "images/output/progress.h"
#include "images/reading/split_image.h"
#include "cardformat/card_layout.h"

namespace cardimages {

namespace {

constexpr int kFailed = 1;
constexpr int kUnreadable = 2;

/// What one image's check found, held until it is reported in its turn.
struct Outcome {
    enum class State { Abandoned, Checked, Unreadable };
    State state = State::Abandoned;
    std::string error;     ///< why it could not be read
    std::string warnings;  ///< lines for standard error before the result (the cache's)
    CollectionMatch match; ///< what the image is to each DAT
    bool checksPass = false;
    ImageVerdict verdict;
    std::vector<ImagePart> parts;
    bool cached = false;        ///< the verdict came from the cache
    bool cacheUnused = false;   ///< a cache was given but not used for it
    std::int64_t checkedAt = 0; ///< when the cached verdict was made
    std::uint64_t bytesRead = 0;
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
class WatchedSource : public hzn::format::ByteSource {
  public:
    WatchedSource(hzn::format::ByteSource& src, CheckProgress& progress) : src_(src), progress_(progress) {}
    std::uint64_t size() const override { return src_.size(); }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override {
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
    std::uint64_t bytesRead() const { return read_; }
    bool stopped() const { return stopped_; }

  private:
    hzn::format::ByteSource& src_;
    CheckProgress& progress_;
    std::uint64_t read_ = 0;
    bool stopped_ = false;
};

Outcome unreadable(const std::string& why) {
    Outcome o;
    o.state = Outcome::State::Unreadable;
    o.error = why;
    return o;
}

/// "2026-12-21 08:10:00 UTC": when a cached verdict was made.
std::string utcTime(std::int64_t unixTime) {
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
               ImageVerdict& v, std::int64_t& checkedAt, std::string& warnings) {
    std::string warning;
    const std::optional<CachedRecord> rec = cache.find(ids, warning);
    if (!warning.empty()) {
        warnings += "carddump: " + cli::printable(warning) + "\n";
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

/// One image to check: a file given (opened with the parts beside it, or the folder form), or one a
/// walk of a directory found.
struct Item {
    std::string path;
    std::optional<ImageLocation> where;
};

/// Opens the image's files without reading any byte.
bool openFiles(const Item& item, SplitImage& files, std::string& err) {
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

/// What the cache says of an image whose identities it cannot trust.
constexpr const char* kNotCachedOnFuse = "on a FUSE file system, whose file identities prove nothing";

/// Reads and verifies the image: false (with `err`) when it cannot be read, `abandoned` when a signal cut
/// the read short.
bool verifyOnce(ImageSource& source, const CheckContext& ctx, ImageVerdict& v, std::uint64_t& bytesRead,
                bool& abandoned, std::string& err) {
    // Telling the image's form read its first bytes already.
    bytesRead = std::min<std::uint64_t>(kSniffSize, source.file().size());
    WatchedSource watched(source.file(), *ctx.progress);
    OffsetSource card(watched, source.keyArea());
    CardAnalysis a;
    bool read =
        source.kind() == ImageKind::Partition ? analyzePartition(card, a, err) : analyzeCard(card, a, err);
    a.kind = source.kind();
    a.keyArea = source.keyArea();
    if (read) {
        noteMissingPart(source.file(), a);
    }
    // The padding hashed for full forms counts on the progress line as the bytes read do.
    const PaddingWatch padding{[&](std::uint64_t n) { ctx.progress->expect(n); },
                               [&](std::uint64_t n) { ctx.progress->read(n); }};
    read = read && verifyImage(watched, source.keyArea(), std::move(a), source.file().partFiles(), ctx.policy,
                               "", false, v, err, padding);
    bytesRead += watched.bytesRead();
    abandoned = watched.stopped();
    return read;
}

/// Verifies one image, or takes its verdict from the cache; what it found, as text and as JSON, for
/// runCheck to pass on in its turn.
Outcome checkOne(const Item& item, const CheckContext& ctx) {
    const std::string& path = item.path;
    std::string err;
    Outcome o;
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
            o.warnings += "carddump: " + cli::printable(path) + ": " + kNotCachedOnFuse +
                          ": read again, and no verdict kept in the cache\n";
        } else if (opened && fromCache(*ctx.cache, identities(files), ctx.policy, v, checkedAt, o.warnings)) {
            cached = true;
            parts = files.parts();
            ctx.progress->skip(files.size());
        }
    }
    if (!cached) {
        ImageSource source;
        if (!(item.where ? source.open(*item.where, err) : source.open(path, err))) {
            Outcome u = unreadable(err);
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
            Outcome u = unreadable(img.readError().empty() ? err : "read error (" + img.readError() + ")");
            u.warnings = std::move(o.warnings);
            return u;
        }
        std::string why;
        const SplitImage::Outcome same = img.unchanged(why);
        if (same == SplitImage::Outcome::Failed) {
            Outcome u = unreadable(why);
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
                o.warnings += "carddump: " + cli::printable(warning) + "\n";
            }
        }
    }
    o.state = Outcome::State::Checked;
    o.checksPass = v.failed == 0;
    if (ctx.dats) {
        o.match = ctx.dats->match(v.forms, parts.front().path, nearHintsOf(v.analysis));
        size_t which = 0;
        v.dat = shownMatch(o.match, which);
        v.ok = o.checksPass && v.dat->match;
    }
    o.verdict = std::move(v);
    o.parts = std::move(parts);
    o.cached = cached;
    o.cacheUnused = ctx.cache && !keep;
    o.checkedAt = checkedAt;
    o.bytesRead = bytesRead;
    return o;
}

/// The image's listing: its verdict and every entry it matched. `duplicateOf`, per DAT, as
/// DatCollection::record gave it.
Listing listingOf(const std::string& path, const Outcome& o, const DatCollection& dats,
                  const std::vector<std::string>& duplicateOf) {
    Listing l;
    l.path = path;
    l.parts = o.parts;
    if (o.state == Outcome::State::Unreadable) {
        l.error = o.error;
        return l;
    }
    l.image = &o.verdict;
    l.namedDats = dats.size() > 1;
    bool duplicate = false;
    for (size_t i = 0; i < o.match.results.size(); i++) {
        const DatResult& r = o.match.results[i];
        if (r.match) {
            l.matches.push_back({dats.dat(i).name, *r.match, r.form});
            // A duplicate when it is one in every DAT it matched.
            duplicate =
                (l.matches.size() == 1 || duplicate) && i < duplicateOf.size() && !duplicateOf[i].empty();
            if (duplicate && l.duplicateOf.empty()) {
                l.duplicateOf = duplicateOf[i];
            }
        }
    }
    if (!duplicate) {
        l.duplicateOf.clear();
    }
    l.verdict = !o.checksPass       ? Verdict::Bad
                : dats.empty()      ? Verdict::Ok
                : l.matches.empty() ? Verdict::Unknown
                                    : Verdict::Have;
    if (l.verdict != Verdict::Have) {
        l.duplicateOf.clear();
    }
    return l;
}

/// `j` with "verdict" after its "path".
nlohmann::ordered_json withVerdict(const nlohmann::ordered_json& j, Verdict v) {
    nlohmann::ordered_json out;
    for (const auto& [key, value] : j.items()) {
        out[key] = value;
        if (key == "path") {
            out["verdict"] = verdictName(v);
        }
    }
    return out;
}

/// The image's JSON object: the verdict, the facts and checks, every DAT match, where the verdict came from.
nlohmann::ordered_json outcomeJson(const Listing& l, const Outcome& o) {
    if (o.state == Outcome::State::Unreadable) {
        return {{"path", l.path}, {"verdict", verdictName(l.verdict)}, {"error", o.error}, {"ok", false}};
    }
    // With several DATs, the one matched is named.
    const std::string datName = l.namedDats && !l.matches.empty() ? l.matches.front().dat : "";
    nlohmann::ordered_json j = withVerdict(verdictJson(l.path, o.parts, o.verdict, datName), l.verdict);
    if (o.verdict.dat) {
        j["dats"] = nlohmann::ordered_json::array();
        for (const ListedMatch& m : l.matches) {
            j["dats"].push_back({{"dat", m.dat},
                                 {"game", m.rom.game},
                                 {"rom", m.rom.name},
                                 {"form", formChangesJson(m.form)}});
        }
    }
    if (!l.duplicateOf.empty()) {
        j["duplicate_of"] = l.duplicateOf;
    }
    j["from_cache"] = o.cached;
    if (o.cacheUnused) {
        j["cache_unused"] = kNotCachedOnFuse;
    }
    if (o.cached) {
        j["checked_at"] = utcTime(o.checkedAt);
    }
    j["bytes_read"] = o.bytesRead;
    return j;
}

/// The image's block of text: the verdict, the facts, every check, the digests and the DAT matches.
std::string outcomeText(const Listing& l, const Outcome& o) {
    if (o.state == Outcome::State::Unreadable) {
        return unreadableLine(l.path, o.error) + "\n";
    }
    const std::string datName = l.namedDats && !l.matches.empty() ? l.matches.front().dat : "";
    std::string t = verdictText(l.path, o.parts, o.verdict, datName);
    t.insert(t.find('\n') + 1, std::string("  verdict: ") + verdictName(l.verdict) + "\n");
    for (size_t i = 1; i < l.matches.size(); i++) {
        t += "  dat: also matches " + matchText(l.matches[i], true) + "\n";
    }
    if (!l.duplicateOf.empty()) {
        t += "  duplicate of " + cli::printable(l.duplicateOf) + "\n";
    }
    if (o.cached) {
        t += "  from the cache: checked " + utcTime(o.checkedAt) + "\n";
    }
    return t;
}

/// The forms check computes against `dats`: those of the sizes their entries give, and of a full form
/// (padded past the file) the MD5, SHA-1 and SHA-256 only when an entry could match it on them: one that
/// gives its size and CRC32 (the CRC32 of a full form costs nothing), or its size and no CRC32.
FormPolicy formPolicy(const DatCollection& dats, bool all) {
    FormPolicy policy{[&dats](std::uint64_t size) { return dats.hasEntrySize(size); }, all, {}};
    std::vector<std::uint64_t> fullSizes;
    for (const hzn::format::CardSizeCode& c : hzn::format::kCardSizeCodes) {
        fullSizes.push_back(c.fullImageSize);
        fullSizes.push_back(c.fullImageSize + hzn::format::kKeyAreaSize);
    }
    policy.paddedDigests = [&dats, noCrc = dats.sizesWithoutCrc32(fullSizes)](std::uint64_t size,
                                                                              const std::string& crc) {
        return std::binary_search(noCrc.begin(), noCrc.end(), size) || dats.givesCrc32(size, crc);
    };
    return policy;
}

/// The bytes check will read of the image: the size of its files, as far as they can be told without
/// opening them (for a file given, its parts named game.xci1, ... beside it). Only the progress line's
/// estimate rests on it.
std::uint64_t expectedBytes(const Item& item) {
    std::error_code ec;
    std::uint64_t total = 0;
    if (item.where) {
        for (const std::string& name : item.where->parts) {
            const auto size = std::filesystem::file_size(joinPath(item.where->dir, name), ec);
            total += ec ? 0 : size;
        }
        return total;
    }
    for (unsigned n = 0;; n++) {
        const std::string name = n == 0 ? item.path : item.path + std::to_string(n);
        const auto size = std::filesystem::file_size(name, ec);
        if (ec) {
            return total;
        }
        total += size;
    }
}

/// What the summary counts.
struct Tally {
    size_t images = 0, ok = 0, have = 0, bad = 0, unknown = 0, unreadable = 0, duplicates = 0;
    std::vector<SkippedFile> skipped;
    size_t walkErrors = 0; ///< Paths of the walked directories that could not be examined.

    void add(const Listing& l) {
        images++;
        (l.verdict == Verdict::Ok        ? ok
         : l.verdict == Verdict::Have    ? have
         : l.verdict == Verdict::Bad     ? bad
         : l.verdict == Verdict::Unknown ? unknown
                                         : unreadable)++;
        duplicates += l.duplicateOf.empty() ? 0 : 1;
    }
};

nlohmann::ordered_json summaryJson(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    // "ok" and "failed" as they always were: the images whose every check passed (and that matched an
    // entry), and the others that were read.
    nlohmann::ordered_json s = {{"images", t.images},
                                {"ok", t.ok + t.have},
                                {"failed", t.bad + t.unknown},
                                {"unreadable", t.unreadable},
                                {"skipped", t.skipped.size()}};
    if (!dats.empty()) {
        s["have"] = t.have;
        s["duplicates"] = t.duplicates;
    }
    s["bad"] = t.bad;
    if (!dats.empty()) {
        s["unknown"] = t.unknown;
    }
    s["skipped_files"] = nlohmann::ordered_json::array();
    for (const SkippedFile& f : t.skipped) {
        s["skipped_files"].push_back({{"path", f.path}, {"reason", f.reason}});
    }
    if (t.walkErrors != 0) {
        s["walk_errors"] = t.walkErrors;
    }
    if (signal != 0) {
        s["stopped_by_signal"] = signal;
        s["not_checked"] = found - t.images;
    }
    if (!dats.empty()) {
        s["dats"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < dats.size(); i++) {
            const DatTally d = dats.tally(i);
            const DatRoms& roms = dats.dat(i).roms;
            nlohmann::ordered_json missing = nlohmann::ordered_json::array();
            dats.forEachMissing(i, [&](const DatRom& r) {
                missing.push_back({{"game", r.game}, {"rom", r.name}});
                return true;
            });
            nlohmann::ordered_json duplicates = nlohmann::ordered_json::array();
            for (const DatDuplicate& dup : dats.duplicates(i)) {
                const DatRom r = roms.at(dup.entry);
                duplicates.push_back(
                    {{"path", dup.path}, {"duplicate_of", dup.first}, {"game", r.game}, {"rom", r.name}});
            }
            s["dats"].push_back({{"name", dats.dat(i).name},
                                 {"path", dats.dat(i).path},
                                 {"entries", d.entries},
                                 {"have", d.have},
                                 {"missing", d.missing},
                                 {"bad", d.bad},
                                 {"unknown", d.unknown},
                                 {"duplicates", d.duplicates},
                                 {"missing_entries", std::move(missing)},
                                 {"duplicate_images", std::move(duplicates)}});
        }
    }
    return {{"summary", s}};
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// The skipped files by reason, the reasons in the order first met: "skipped: REASON", then a line per file.
std::string skippedText(const std::vector<SkippedFile>& skipped) {
    std::vector<std::string> reasons;
    for (const SkippedFile& f : skipped) {
        if (std::find(reasons.begin(), reasons.end(), f.reason) == reasons.end()) {
            reasons.push_back(f.reason);
        }
    }
    std::string s;
    for (const std::string& reason : reasons) {
        s += "skipped: " + cli::printable(reason) + "\n";
        for (const SkippedFile& f : skipped) {
            if (f.reason == reason) {
                s += "  " + cli::printable(f.path) + "\n";
            }
        }
    }
    return s;
}

std::string summaryText(const Tally& t, const DatCollection& dats, size_t found, int signal) {
    std::string s = "summary: " + plural(t.images, "image", "images");
    if (signal != 0) {
        s += " (stopped by signal " + std::to_string(signal) + ", " + std::to_string(found - t.images) +
             " not checked)";
    }
    s += ": ";
    if (dats.empty()) {
        s += std::to_string(t.ok) + " ok, ";
    } else {
        s += std::to_string(t.have) + " have" +
             (t.duplicates == 0 ? "" : " (" + plural(t.duplicates, "duplicate", "duplicates") + ")") + ", ";
    }
    s += std::to_string(t.bad) + " bad, " + (dats.empty() ? "" : std::to_string(t.unknown) + " unknown, ") +
         std::to_string(t.unreadable) + " unreadable; " + plural(t.skipped.size(), "file", "files") +
         " skipped" +
         (t.walkErrors == 0
              ? ""
              : "; " + plural(t.walkErrors, "path", "paths") + " of the directories could not be read") +
         "\n";
    s += skippedText(t.skipped);
    for (size_t i = 0; i < dats.size(); i++) {
        const DatTally d = dats.tally(i);
        s += "dat \"" + cli::printable(dats.dat(i).name) + "\" (" + cli::printable(dats.dat(i).path) +
             "): " + plural(d.entries, "entry", "entries") + ": " + std::to_string(d.have) + " have, " +
             std::to_string(d.missing) + " missing; images: " + std::to_string(d.bad) + " bad, " +
             std::to_string(d.unknown) + " unknown, " + plural(d.duplicates, "duplicate", "duplicates") +
             "\n";
        dats.forEachMissing(i, [&](const DatRom& r) {
            s += "  missing \"" + cli::printable(r.game) + "\" rom \"" + cli::printable(r.name) + "\"\n";
            return true;
        });
        for (const DatDuplicate& dup : dats.duplicates(i)) {
            const DatRom r = dats.dat(i).roms.at(dup.entry);
            s += "  duplicate " + cli::printable(dup.path) + " of " + cli::printable(dup.first) + ": \"" +
                 cli::printable(r.game) + "\" rom \"" + cli::printable(r.name) + "\"\n";
        }
    }
    return s;
}

} // namespace

unsigned defaultJobs() {
    return std::clamp(defaultCheckJobs(), 1u, kMaxJobs);
}

int runCheck(const std::vector<std::string>& paths, const CheckOptions& opts, std::ostream& out,
             std::ostream& err) {
    const StopOnSignal signals;
    int status = 0;
    Tally tally;
    // A file given is an image, whatever it holds (and one that cannot be read is reported in its place);
    // a directory is walked for the images in it.
    std::vector<Item> images;
    bool walked = false, directoryGiven = false;
    GivenImages given;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            // A later part given beside its first part is that image, checked once.
            if (const std::optional<std::string> image = given.take(path)) {
                images.push_back({*image, std::nullopt});
            }
            continue;
        }
        directoryGiven = true;
        FoundImages found = findImages({path});
        walked = walked || found.images.size() != 1 || found.images[0].path != path;
        for (ImageLocation& where : found.images) {
            images.push_back({where.path, std::move(where)});
        }
        tally.skipped.insert(tally.skipped.end(), std::make_move_iterator(found.skipped.begin()),
                             std::make_move_iterator(found.skipped.end()));
        tally.walkErrors += found.errors.size();
        for (const std::string& e : found.errors) {
            err << "carddump: " << cli::printable(e) << "\n";
            status = kUnreadable;
        }
    }
    DatCollection dats;
    if (!opts.dats.empty()) {
        std::string why;
        const bool loaded = dats.load(opts.dats, why);
        // Entries, and files of a directory, left out: the rest is used, and an unreadable file fails the
        // run.
        for (const std::string& w : dats.warnings()) {
            err << "carddump: warning: " << cli::printable(w) << "\n";
        }
        if (!loaded) {
            err << "carddump: cannot use the DAT file: " << cli::printable(why) << "\n";
            return kUnreadable;
        }
        if (dats.unreadable() != 0) {
            status = kUnreadable;
        }
    }
    // An OUT that exists is refused before any work.
    FixdatOutput fixdat;
    if (opts.fixdat) {
        std::string why;
        if (!fixdat.open(*opts.fixdat, why)) {
            err << "carddump: " << cli::printable(why) << "\n";
            return kUnreadable;
        }
    }
    std::unique_ptr<CheckCache> cache;
    if (opts.cache) {
        std::string warning;
        cache = CheckCache::open(*opts.cache, kChecksVersion, warning);
        if (!warning.empty()) {
            err << "carddump: " << cli::printable(warning) << "\n";
        }
    }
    std::uint64_t totalBytes = 0;
    for (const Item& item : images) {
        totalBytes += expectedBytes(item);
    }
    CheckProgress progress(images.size(), totalBytes, Progress::wanted(opts.quiet));
    std::vector<Outcome> outcomes(images.size());
    const unsigned jobs = opts.jobs == 0 ? defaultJobs() : opts.jobs;
    const CheckContext ctx{dats.empty() ? nullptr : &dats, formPolicy(dats, opts.formsAll), cache.get(),
                           &progress};

    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Several images are listed a line each, unless the blocks are asked for.
    const bool blocks = opts.verbose || images.size() == 1;
    if (opts.format == CheckFormat::Csv) {
        out << csvHeader() << std::flush;
    }
    OrderedWork work;
    work.work = [&](size_t i) {
        try {
            outcomes[i] = checkOne(images[i], ctx);
        } catch (const std::exception& e) {
            // Out of memory: this image is not checked, the others go on.
            outcomes[i] = unreadable(e.what());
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
        std::vector<std::string> duplicateOf;
        if (o.state == Outcome::State::Checked && !dats.empty()) {
            duplicateOf = dats.record(o.match, o.checksPass, images[i].path);
        }
        const Listing l = listingOf(images[i].path, o, dats, duplicateOf);
        tally.add(l);
        status = std::max(status, l.verdict == Verdict::Unreadable                             ? kUnreadable
                                  : l.verdict == Verdict::Bad || l.verdict == Verdict::Unknown ? kFailed
                                                                                               : 0);
        switch (opts.format) {
        case CheckFormat::Json:
            all.push_back(outcomeJson(l, o));
            break;
        case CheckFormat::Jsonl:
            out << cli::jsonLine(outcomeJson(l, o)) << std::flush;
            break;
        case CheckFormat::Csv:
            out << csvRow(l) << std::flush;
            break;
        case CheckFormat::Text:
            if (o.state == Outcome::State::Unreadable) {
                // The error goes where every command's does; the list of images still has its line.
                err << outcomeText(l, o) << std::flush;
            }
            if (!blocks) {
                out << listingLine(l) << std::flush;
            } else if (o.state != Outcome::State::Unreadable) {
                out << outcomeText(l, o) << std::flush;
            }
            break;
        }
    };
    work.fewerThreads = [&](unsigned started, unsigned wanted, int error) {
        // The machine's limit, not the images': the run goes on with the jobs it has.
        progress.clear();
        err << "carddump: only " << started << " of " << wanted
            << " jobs could start (a thread: " << std::strerror(error) << "); checking "
            << (started == 0 ? std::string("one image at a time") : std::to_string(started) + " at once")
            << "\n";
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
        // One object for one image given (its parts given with it too), as it always was; a list for
        // several, or for a directory's.
        out << cli::jsonText(images.size() == 1 && !walked && all.size() == 1 ? all[0] : all) << std::flush;
        break;
    case CheckFormat::Jsonl:
        out << cli::jsonLine(summaryJson(tally, dats, images.size(), signal)) << std::flush;
        break;
    case CheckFormat::Csv:
        break;
    case CheckFormat::Text:
        // One image's verdict says it all, as it always has; what a directory held (a folder-form image's
        // too: other files in it are walked) is summed up.
        if (images.size() > 1 || directoryGiven || signal != 0) {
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
            err << "carddump: " << cli::printable(why) << "\n";
            return kUnreadable;
        }
    }
    return status;
}

} // namespace cardimages
