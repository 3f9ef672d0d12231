#include "images/check/check_stage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "images/check/check_cache.h"
#include "images/check/check_progress.h"
#include "images/check/check_record.h"
#include "images/check/check_runner.h"
#include "images/commands/signal_handlers.h"
#include "images/output/exit_status.h"
#include "images/output/messages.h"
#include "images/output/progress.h"
#include "cardformat/card_layout.h"

namespace cardimages {

namespace {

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
std::uint64_t expectedBytes(const CheckItem& item) {
    std::error_code ec;
    std::uint64_t total = 0;
    if (item.archived) {
        for (const MemberRef& p : item.archived->parts) {
            total += p.size;
        }
        return total;
    }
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

} // namespace

int runCheckStage(const std::vector<std::string>& paths, const CheckOptions& opts, std::ostream& err,
                  const CheckStageHooks& hooks) {
    int status = 0;
    Tally tally;
    const CheckItems given = collectItems(paths, tally, err);
    if (tally.walkErrors != 0) {
        status = exit_status::kCannotReadOrWrite;
    }
    const std::vector<CheckItem>& images = given.items;
    const bool walked = given.walked, directoryGiven = given.directoryGiven;
    DatCollection dats;
    if (!opts.dats.empty()) {
        std::string why;
        const bool loaded = dats.load(opts.dats, why);
        // Entries, and files of a directory, left out: the rest is used, and an unreadable file fails the
        // run.
        for (const std::string& w : dats.warnings()) {
            warn(err) << w;
        }
        if (!loaded) {
            say(err) << "cannot use the DAT file: " << why;
            return exit_status::kCannotReadOrWrite;
        }
        if (dats.unreadable() != 0) {
            status = exit_status::kCannotReadOrWrite;
        }
    }
    if (hooks.ready) {
        if (const int s = hooks.ready(dats); s != 0) {
            return s;
        }
    }
    std::unique_ptr<CheckCache> cache;
    if (opts.cache) {
        std::string warning;
        cache = CheckCache::open(*opts.cache, kChecksVersion, warning);
        if (!warning.empty()) {
            say(err) << warning;
        }
    }
    std::uint64_t totalBytes = 0;
    for (const CheckItem& item : images) {
        totalBytes += expectedBytes(item);
    }
    CheckProgress progress(images.size(), totalBytes, Progress::wanted(opts.quiet));
    // Each image's verdict and what it matched, made on a worker thread, held until it is reported.
    struct Found {
        ImageOutcome outcome;
        ImageMatch match;
    };
    std::vector<Found> found(images.size());
    const unsigned jobs = opts.jobs == 0 ? defaultJobs() : opts.jobs;
    const CheckContext ctx{formPolicy(dats, opts.formsAll), cache.get(), &progress};

    if (hooks.begin) {
        hooks.begin(images.size());
    }
    OrderedWork work;
    work.work = [&](size_t i) {
        try {
            found[i].outcome = checkOne(images[i], ctx);
            if (found[i].outcome.state == ImageOutcome::State::Checked && !dats.empty()) {
                found[i].match =
                    matchImage(dats, found[i].outcome.verdict, found[i].outcome.parts.front().path);
            }
        } catch (const std::exception& e) {
            // Out of memory: this image is not checked, the others go on.
            found[i] = {unreadableOutcome(e.what()), {}};
        }
    };
    work.deliver = [&](size_t i) {
        const Found f = std::move(found[i]);
        const ImageOutcome& o = f.outcome;
        progress.imageDone();
        progress.clear();
        err << o.warnings << std::flush;
        if (o.state == ImageOutcome::State::Abandoned) {
            return;
        }
        std::vector<std::string> duplicateOf;
        if (o.state == ImageOutcome::State::Checked && !dats.empty()) {
            duplicateOf = dats.record(f.match.perDat, o.verdict.ok, images[i].path);
        }
        const Listing l = listingOf(images[i].path, o, f.match, dats, duplicateOf);
        tally.add(l);
        if (hooks.image) {
            hooks.image({images[i], o, f.match, l, duplicateOf});
        }
    };
    work.fewerThreads = [&](unsigned started, unsigned wanted, int error) {
        // The machine's limit, not the images': the run goes on with the jobs it has.
        progress.clear();
        say(err) << "only " << started << " of " << wanted
                 << " jobs could start (a thread: " << std::strerror(error) << "); checking "
                 << (started == 0 ? std::string("one image at a time")
                                  : std::to_string(started) + " at once");
    };
    work.stopped = [] { return SignalPolicy::stopSignal() != 0; };
    work.tick = [&] { progress.draw(); };
    // Results wait in order for the one before them; at most this many, so that memory stays bounded.
    const size_t window = std::max<size_t>(64, size_t(jobs) * 8);
    runOrdered(images.size(), jobs, window, work);
    progress.clear();

    const CheckSummary summary{tally,  dats,           images.size(),
                               walked, directoryGiven, SignalPolicy::stopSignal()};
    return hooks.end ? hooks.end(summary, status) : status;
}

} // namespace cardimages
