/*
 * Holds one image's analysis and tells, for the partitions and files a caller picks, which checks
 * cover them and how those came out. The analysis comes from open, which reads the image, or from
 * adopt, which takes one already made; both index its regions and checks by name. After that,
 * select fixes the entries, regionsToCheck lists the hashed regions behind them, checkRegions
 * reads those, and verdictsOf joins the fresh results with the checks the analysis already held.
 * Regions travel as positions in the analysis, so these steps must share the same one.
 */
#include "images/card/image_contents.h"

#include <algorithm>

#include "images/card/image_verify.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

/// The checks of the card as a whole: a partition's or file's own checks are named for it.
bool cardLevel(const std::string& what) {
    return what == "header" || what == "root";
}

} // namespace

bool plainFileName(const std::string& name, std::string& why) {
    if (!hzn::format::validEntryName(name, why)) {
        return false;
    }
    if (cli::holdsControlCharacter(name)) {
        why = "name holds a control character";
        return false;
    }
    return true;
}

std::string countOf(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int ImageContents::open(const std::string& path, std::ostream& err) {
    path_ = path;
    if (!openImage(src_, path, a_, err)) {
        return exit_status::kCannotReadOrWrite;
    }
    if (!file().readError().empty()) {
        say(err) << unreadableText(path, file().readError());
        return exit_status::kCannotReadOrWrite;
    }
    warnLeftOver(path, file(), err);
    // Done before the header test, so that the lookups match the new analysis even when
    // kCheckFailed is returned.
    indexChecks();
    if (a_.kind == ImageKind::Card && !a_.header) {
        // front() relies on the analysis having recorded at least one check for a card without a
        // header.
        say(err) << path << ": not a card image: " << a_.checks.front().detail;
        return exit_status::kCheckFailed;
    }
    return exit_status::kPassed;
}

// Stands in for open without touching `src_`: the key area and the parts come from the caller and
// are kept beside the analysis.
void ImageContents::adopt(const std::string& path, CardAnalysis a, std::uint64_t keyArea,
                          std::vector<ImagePart> parts) {
    path_ = path;
    a_ = std::move(a);
    adopted_ = true;
    adoptedKeyArea_ = keyArea;
    adoptedParts_ = std::move(parts);
    indexChecks();
}

// The maps hold positions in `a_.regions` and `a_.checks`, several per name when a name repeats,
// so this must run again whenever `a_` is replaced.
void ImageContents::indexChecks() {
    regionsOf_.clear();
    checksOf_.clear();
    for (size_t i = 0; i < a_.regions.size(); i++) {
        regionsOf_[a_.regions[i].what].push_back(i);
    }
    for (size_t i = 0; i < a_.checks.size(); i++) {
        checksOf_[a_.checks[i].what].push_back(i);
    }
}

// A region must match by name, offset and size, because one name may have several; the first match
// wins. Checks are matched by name alone. Both `passed` and `failed` can end up set, and
// entryVerdict then lets the failures decide.
EntryChecks ImageContents::checksOf(const std::string& what, std::uint64_t offset, std::uint64_t size) const {
    EntryChecks c;
    if (const auto regions = regionsOf_.find(what); regions != regionsOf_.end()) {
        for (const size_t i : regions->second) {
            const HashedRegion& r = a_.regions[i];
            if (r.offset == offset && r.size == size) {
                c.region = i;
                break;
            }
        }
    }
    if (const auto checks = checksOf_.find(what); checks != checksOf_.end()) {
        for (const size_t i : checks->second) {
            const Check& k = a_.checks[i];
            if (k.ok) {
                c.passed = true;
            } else {
                c.failed.push_back(k);
            }
        }
    }
    return c;
}

ContentPartition ImageContents::partitionEntry(const PartitionInfo& p) const {
    // The entry's own offset counts the key area, while checksOf gets the bare `p.offset`, which
    // is how the regions record theirs. The entry points into `a_.partitions`, so it holds only
    // until the analysis is replaced.
    return {&p, p.offset + keyArea(), checksOf(p.name, p.offset, p.hashedSize), {}};
}

ContentFile ImageContents::fileEntry(const PartitionInfo& p, const FileInfo& f) const {
    return {&f, f.offset + keyArea(), checksOf(p.name + "/" + f.name, f.offset, f.hashedSize)};
}

// No names selects the whole image. Names only set flags, so a repeated name adds nothing and the
// selection follows the image's order, not the caller's. A name that is not found leaves the
// selection empty, as nothing is added before every name has been resolved.
bool ImageContents::select(const std::vector<std::string>& names, std::string& err) {
    selected_.clear();
    // Per partition: every file wanted, or the indexes of the files named.
    std::vector<bool> whole(a_.partitions.size(), names.empty());
    std::vector<std::vector<bool>> picked(a_.partitions.size());
    for (size_t i = 0; i < a_.partitions.size(); i++) {
        picked[i].assign(a_.partitions[i].files.size(), false);
    }
    for (const std::string& n : names) {
        // Partition names hold no "/": the first one ends it.
        const size_t slash = n.find('/');
        // Without a slash, substr takes the whole name. "a/b/c" gives partition "a" and file
        // "b/c"; "a" and "a/" both leave `file` empty and so select the whole partition.
        const std::string partition = n.substr(0, slash);
        const std::string file = slash == std::string::npos ? "" : n.substr(slash + 1);
        const auto p = std::find_if(a_.partitions.begin(), a_.partitions.end(),
                                    [&](const PartitionInfo& q) { return q.name == partition; });
        if (p == a_.partitions.end()) {
            err = cli::printable(n) + ": the image has no partition " + cli::printable(partition);
            return false;
        }
        const size_t pi = size_t(p - a_.partitions.begin());
        if (file.empty()) {
            whole[pi] = true;
            continue;
        }
        const auto f =
            std::find_if(p->files.begin(), p->files.end(), [&](const FileInfo& g) { return g.name == file; });
        if (f == p->files.end()) {
            err = cli::printable(n) + ": partition " + cli::printable(partition) + " has no file " +
                  cli::printable(file) +
                  (p->problem.empty() ? ""
                                      : " (its header cannot be read: " + cli::printable(p->problem) + ")");
            return false;
        }
        picked[pi][size_t(f - p->files.begin())] = true;
    }
    for (size_t i = 0; i < a_.partitions.size(); i++) {
        const PartitionInfo& p = a_.partitions[i];
        const bool any = std::find(picked[i].begin(), picked[i].end(), true) != picked[i].end();
        // A partition selected as a whole is kept even when it lists no files, so that its own
        // checks are still reported.
        if (!whole[i] && !any) {
            continue;
        }
        ContentPartition cp = partitionEntry(p);
        for (size_t k = 0; k < p.files.size(); k++) {
            if (whole[i] || picked[i][k]) {
                cp.files.push_back(fileEntry(p, p.files[k]));
            }
        }
        selected_.push_back(std::move(cp));
    }
    return true;
}

std::optional<size_t> ImageContents::rootRegion() const {
    if (!a_.header) {
        return std::nullopt;
    }
    return checksOf("root", a_.header->rootOffset, a_.header->rootSize).region;
}

// Root first, then each selected partition followed by its files. An entry without a region adds
// nothing; its verdict comes from the analysis alone.
std::vector<size_t> ImageContents::regionsToCheck(bool files) const {
    std::vector<size_t> out;
    auto add = [&](const EntryChecks& e) {
        if (e.region) {
            out.push_back(*e.region);
        }
    };
    // The root is read whatever was selected, since verdictsOf reports on it for any selection.
    add({rootRegion(), {}});
    for (const ContentPartition& p : selected_) {
        add(p.checks);
        for (const ContentFile& f : p.files) {
            // When the files are left out, verdictsOf reports those that have a region and no
            // earlier failure as "not checked: not read", not as passed.
            if (files) {
                add(f.checks);
            }
        }
    }
    return out;
}

RegionResults checkRegions(ImageContents& c, const std::vector<size_t>& indexes) {
    std::vector<HashedRegion> regions;
    for (const size_t i : indexes) {
        regions.push_back(c.analysis().regions[i]);
    }
    const std::vector<Check> checks = checkRegionsByReading(c.card(), regions);
    RegionResults out;
    for (size_t k = 0; k < indexes.size(); k++) {
        // Relies on one check per region, in the order given: for indexes {4, 7}, `checks[0]` is
        // stored under 4 and `checks[1]` under 7.
        out[indexes[k]] = checks[k];
    }
    return out;
}

namespace {

// The order of the tests is the precedence: a failure found by the analysis outweighs a matching
// hash, and a region's result is looked up only when there was none.
Check entryVerdict(const std::string& what, const EntryChecks& c, const RegionResults& results) {
    if (!c.failed.empty()) {
        std::string detail;
        for (const Check& k : c.failed) {
            detail += (detail.empty() ? "" : "; ") + k.detail;
        }
        return {what, false, detail};
    }
    // An earlier pass is enough only for an entry without a region; one that has a region still
    // needs its result from reading.
    if (!c.region && c.passed) {
        return {what, true, ""};
    }
    if (!c.region) {
        // Only the files of a partition whose header nothing vouches for (it shares bytes with another, or
        // the root's hash does not cover it) are left unhashed unfailed.
        return {what, false, "not hashed: its partition fails its checks"};
    }
    const auto r = results.find(*c.region);
    if (r == results.end()) {
        return {what, false, "not checked: not read"};
    }
    return {what, r->second.ok, r->second.detail};
}

} // namespace

Verdicts verdictsOf(const ImageContents& c, const RegionResults& results) {
    const CardAnalysis& a = c.analysis();
    Verdicts v;
    for (const Check& k : a.checks) {
        // Header checks are listed passed or failed, root checks only when failed: the root's hash
        // gets its own verdict below.
        if (cardLevel(k.what) && (k.what == "header" || !k.ok)) {
            v.card.push_back(k);
        }
    }
    if (const std::optional<size_t> root = c.rootRegion()) {
        // Given without its earlier failures, which the loop above has already listed and would
        // otherwise be counted twice.
        v.card.push_back(entryVerdict("root", {root, {}}, results));
    }
    for (const ContentPartition& p : c.selected()) {
        v.partitions.push_back(entryVerdict(p.info->name, p.checks, results));
        // Added even for a partition without files, so that `files[i]` stays the list belonging to
        // `partitions[i]`.
        std::vector<Check>& files = v.files.emplace_back();
        for (const ContentFile& f : p.files) {
            files.push_back(entryVerdict(p.info->name + "/" + f.info->name, f.checks, results));
        }
    }
    return v;
}

// The pointers lead into this object's own vectors, so they are valid only while it lives
// unchanged. Card checks come first, then partitions, then files.
std::vector<const Check*> Verdicts::failed() const {
    std::vector<const Check*> out;
    auto add = [&](const std::vector<Check>& checks) {
        for (const Check& c : checks) {
            if (!c.ok) {
                out.push_back(&c);
            }
        }
    };
    add(card);
    add(partitions);
    for (const std::vector<Check>& f : files) {
        add(f);
    }
    return out;
}

size_t Verdicts::count() const {
    size_t n = card.size() + partitions.size();
    for (const std::vector<Check>& f : files) {
        n += f.size();
    }
    return n;
}

std::string Verdicts::summary() const {
    const std::vector<const Check*> bad = failed();
    if (bad.empty()) {
        return "all " + countOf(count(), "check", "checks") + " passed";
    }
    std::vector<std::string> names;
    for (const Check* k : bad) {
        names.push_back(k->what);
    }
    return std::to_string(bad.size()) + " of " + countOf(count(), "check", "checks") +
           " failed:" + namesCut(names);
}

} // namespace cardimages
