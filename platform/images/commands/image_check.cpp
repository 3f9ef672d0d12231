/*
 * Runs a check from its first image to its exit status by giving runCheckStage four hooks over the
 * locals of one runCheck call: the fixdat output, the renderer, the number of images found and the
 * worst verdict status so far. The ready hook opens the fixdat, the image hook passes each result
 * to the renderer and raises the status, and the end hook closes the report, writes the fixdat and
 * settles the returned status. The hooks capture those locals by reference, so they must not
 * outlive the call.
 */
#include "images/commands/image_check.h"

#include <algorithm>

#include "images/check/check_stage.h"
#include "images/commands/signal_handlers.h"
#include "images/dat/fixdat.h"
#include "images/output/check_renderer.h"
#include "images/output/exit_status.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

/// The renderer of `format`.
std::unique_ptr<CheckRenderer> checkRenderer(CheckFormat format, bool verbose, std::ostream& out,
                                             std::ostream& err) {
    switch (format) {
    case CheckFormat::Json:
        return jsonRenderer(out);
    case CheckFormat::Jsonl:
        return jsonLinesRenderer(out);
    case CheckFormat::Csv:
        return csvRenderer(out);
    case CheckFormat::Text:
        break;
    }
    // Text leaves the switch to end here; with no default case, a compiler can warn when a new
    // format is not handled.
    return textRenderer(out, err, verbose);
}

} // namespace

unsigned defaultJobs() {
    // Held to 1..kMaxJobs: a count of 0 becomes 1, and 100 becomes 64.
    return std::clamp(defaultCheckJobs(), 1u, kMaxJobs);
}

int runCheck(const std::vector<std::string>& paths, const CheckOptions& opts, std::ostream& out,
             std::ostream& err) {
    const std::unique_ptr<CheckRenderer> renderer = checkRenderer(opts.format, opts.verbose, out, err);
    return runCheck(paths, opts, *renderer, err);
}

int runCheck(const std::vector<std::string>& paths, const CheckOptions& opts, CheckRenderer& renderer,
             std::ostream& err) {
    const SignalPolicy signals(SignalPolicy::First::AsksToStop);
    int verdicts = 0;
    size_t found = 0;
    // An OUT that exists is refused before any work.
    FixdatOutput fixdat;
    CheckStageHooks hooks;
    hooks.ready = [&](const DatCollection&) {
        if (opts.fixdat) {
            std::string why;
            if (!fixdat.open(*opts.fixdat, why)) {
                say(err) << why;
                return exit_status::kCannotReadOrWrite;
            }
        }
        return 0;
    };
    hooks.begin = [&](size_t n) {
        found = n;
        renderer.begin(n);
    };
    hooks.image = [&](const CheckedImage& c) {
        const Listing& l = c.listing;
        // Keeps the worst status in any order of arrival: one bad image and one unreadable one
        // give 2.
        verdicts = std::max(verdicts, l.verdict == Verdict::Unreadable ? exit_status::kCannotReadOrWrite
                                      : l.verdict == Verdict::Bad || l.verdict == Verdict::Unknown
                                          ? exit_status::kCheckFailed
                                          : 0);
        if (c.outcome.state == ImageOutcome::State::Unreadable) {
            renderer.unreadable(l, c.outcome);
        } else {
            renderer.image(l, c.outcome);
        }
    };
    hooks.end = [&](const CheckSummary& s, int status) {
        status = std::max(status, verdicts);
        renderer.end(s);
        // Returns before the fixdat is written, since images not reached would be listed there as
        // missing.
        if (s.signal != 0) {
            say(err) << "interrupted: " << s.tally.images << " of " << found << " images checked"
                     << (opts.fixdat ? "; no fixdat written" : "");
            return exit_status::signalled(s.signal);
        }
        if (opts.fixdat) {
            std::string why;
            if (!fixdat.write(s.dats, why)) {
                say(err) << why;
                return exit_status::kCannotReadOrWrite;
            }
        }
        return status;
    };
    return runCheckStage(paths, opts, err, hooks);
}

} // namespace cardimages
