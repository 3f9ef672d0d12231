/*
 * Joins the check stage to the sorting of its images: runSort hands runCheckStage a set of hooks,
 * and the work happens as they are called back. Each checked image is planned by planSort, put in
 * place by the SortWriter, tallied and passed to the renderer, in that order. The hooks share
 * runSort's local variables by reference, so those must live until runCheckStage returns.
 */
#include "images/commands/image_sort.h"

#include <algorithm>

#include "images/check/check_stage.h"
#include "images/commands/signal_handlers.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"
#include "images/sort/sort_writer.h"

namespace cardimages {

namespace {

/// The status an image's part of the run sets.
int statusOf(const CheckedImage& c, const SortedImage& r) {
    // Statuses are merged with std::max, so the graver one wins: an output that Differs (1) beside
    // one that Failed (2) gives 2.
    int status = c.listing.verdict == Verdict::Unreadable ? exit_status::kCannotReadOrWrite : 0;
    for (const TargetOutcome& o : r.outputs) {
        switch (o.step) {
        case SortStep::Refused:
        case SortStep::Differs:
            status = std::max(status, exit_status::kCheckFailed);
            break;
        case SortStep::Occupied:
        case SortStep::Failed:
            status = std::max(status, exit_status::kCannotReadOrWrite);
            break;
        default:
            break;
        }
    }
    return status;
}

} // namespace

int runSort(const std::vector<std::string>& paths, const SortOptions& opts, std::ostream& out,
            std::ostream& err) {
    // A signal ends the run at once: the output being written is removed, every one before it is durable.
    const SignalPolicy signals(SignalPolicy::First::Ends);
    SortWriter writer({opts.out, opts.mode, opts.dryRun, opts.check.quiet});
    const std::unique_ptr<SortRenderer> renderer = sortRenderer(opts.format, opts.dryRun, opts.mode, out);
    SortTally tally;
    int status = 0;
    size_t found = 0, delivered = 0;
    // Set by the ready hook and dereferenced by the image hook, so ready has to run first.
    const DatCollection* dats = nullptr;
    CheckStageHooks hooks;
    hooks.ready = [&](const DatCollection& d) {
        dats = &d;
        std::string why;
        if (!writer.open(why)) {
            say(err) << why;
            return exit_status::kCannotReadOrWrite;
        }
        return 0;
    };
    hooks.begin = [&](size_t n) { found = n; };
    hooks.image = [&](const CheckedImage& c) {
        if (c.outcome.state == ImageOutcome::State::Unreadable) {
            say(err) << unreadableText(c.listing.path, c.outcome.error);
        }
        const SortPlan plan = planSort(c, *dats, opts.form);
        // Incremented before use, so positions count from 1: the first of 20 images is passed as 1
        // and 20.
        const SortedImage r = writer.sort(c, plan, ++delivered, found);
        tally.add(r);
        status = std::max(status, statusOf(c, r));
        renderer->image(r);
    };
    hooks.end = [&](const CheckSummary& s, int checkStatus) {
        renderer->end({tally, s.tally, found, opts.dryRun, opts.mode, s.signal});
        // The check's own status cannot lower what sorting found, nor the other way round.
        return std::max(status, checkStatus);
    };
    return runCheckStage(paths, opts.check, err, hooks);
}

} // namespace cardimages
