#include "host/host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/card_argument.h"
#include "host/deferred_card.h"
#include "images/commands/image_command.h"
#include "host/options.h"
#include "host/screen_output.h"
#include "host/screenshot.h"
#include "cli/quote.h"
#include "host/replaced_file.h"
#include "host/request_trace.h"
#include "host/run_report.h"
#include "host/script.h"
#include "host/sd_write_log.h"
#include "host/signal_watch.h"
#include "host/terminal.h"
#include "host/window.h"
#include "hzn/runtime.h"
#include "hzn/stdio_functions.h"
#include "os/card.h"
#include "os/media/card_image.h"
#include "os/request_log.h"
#include "os/sdcard.h"
#include "os/system.h"

namespace hzn::host {

namespace {

constexpr int kHostProblem = 1;
constexpr int kUsageProblem = 2;
constexpr int kOperationFailed = 3; // headless: an operation ended without its success line

int complain(int status, const std::string& what) {
    std::cerr << "carddump: " << what << "\n";
    return status;
}

bool writeText(const std::string& path, const std::string& text, std::string& err) {
    if (path == "-") {
        std::cout << text << std::flush;
        if (!std::cout) {
            err = "cannot write to standard output";
            return false;
        }
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out << text;
    }
    if (out) {
        out.flush();
    }
    if (!out) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

void connectFrontEnd(FrontEnd& term, os::System& sys) {
    auto& slot = sys.slot();
    sys.controller().setSource(&term);
    sys.display().onPresent = [&term](const os::Screen& screen) { term.present(screen); };
    term.onQuit = [&sys] { sys.applet().requestQuit(); };
    term.onToggleCard = [&slot] { slot.toggle(); };
    term.onInsertCard = [&slot](size_t index) {
        if (index < slot.cards().size()) {
            slot.insert(index);
        }
    };
    term.status = [&slot] {
        if (!slot.inserted()) {
            return std::string("slot empty");
        }
        const auto& cards = slot.cards();
        for (size_t i = 0; i < cards.size(); ++i) {
            if (cards[i] == slot.card()) {
                return cards.size() > 1 ? "card " + std::to_string(i) + " in" : std::string("card in");
            }
        }
        return std::string("card in");
    };
}

namespace {

/// Writes the final screen where the options ask (standard output by default when headless) and the
/// screenshot; the status of a host problem, or `status` when both went well.
int writeFinalScreen(const Options& opts, const os::Screen& screen, const GlyphAtlas* pngGlyphs, int status) {
    std::string err;
    const std::optional<std::string> screenTarget = opts.screen       ? opts.screen
                                                    : opts.headless() ? std::optional<std::string>("-")
                                                                      : std::nullopt;
    if (screenTarget) {
        const std::string text =
            opts.screenFormat == ScreenFormat::Ansi ? screenAnsi(screen) : screenText(screen);
        if (!writeText(*screenTarget, text, err)) {
            status = complain(kHostProblem,
                              "cannot write the screen to " + cli::quoted(*screenTarget, 200) + ": " + err);
        }
    }
    if (opts.screenshot) {
        const std::optional<std::string> picture = screenshotBytes(screen, *opts.screenshot, pngGlyphs, err);
        if (!picture || !writeText(*opts.screenshot, *picture, err)) {
            status = complain(kHostProblem, "cannot write the screenshot to " +
                                                cli::quoted(*opts.screenshot, 200) + ": " + err);
        }
    }
    return status;
}

/// The screen last presented, kept for a signal that stops the program at once on another thread, and
/// whether the final screen is being written already (it is written once).
struct ShownScreen {
    std::mutex mutex;
    os::Screen screen{};
    std::atomic<bool> written{false};
};

/// Everything a run is made of, gathered before the tool starts. It stays where it is made: the signal
/// handler holds references into it.
struct Session {
    explicit Session(const Options& o) : opts(o) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Options& opts;
    std::optional<ScriptInput> script;   ///< headless: the keys to press
    std::optional<GlyphAtlas> pngGlyphs; ///< the font of a PNG screenshot
    ShownScreen shown;
    std::shared_ptr<SdWriteLog> writeLog = std::make_shared<SdWriteLog>();
    RunReport report{writeLog};
    ReplacedFile reportFile;              ///< --report FILE, open from the start (not for "-")
    RequestTrace trace;                   ///< --trace FILE
    std::unique_ptr<SignalWatch> signals; ///< headless: the stop signals
    os::SystemConfig config;
    std::unique_ptr<FrontEnd> term; ///< the terminal or the window, when not headless

    const GlyphAtlas* glyphs() const { return pngGlyphs ? &*pngGlyphs : nullptr; }
};

/// Writes the run's account where --report asks; the status of a host problem, or `status`.
int writeReport(Session& s, int status) {
    if (!s.opts.report) {
        return status;
    }
    const std::string text = s.report.json(status);
    std::string err;
    const bool written = *s.opts.report == "-" ? writeText("-", text, err)
                                               : !s.reportFile.isOpen() || (s.reportFile.append(text, err) &&
                                                                            s.reportFile.publish(err));
    if (!written) {
        return complain(kHostProblem,
                        "cannot write the report to " + cli::quoted(*s.opts.report, 200) + ": " + err);
    }
    return status;
}

/// Ends the trace (`stoppedBy` its last line when not empty) and puts it in place; the status of a host
/// problem, or `status`.
int finishTrace(Session& s, const std::string& stoppedBy, int status) {
    std::string err;
    if (s.opts.trace && !s.trace.finish(stoppedBy, err)) {
        return complain(kHostProblem,
                        "cannot write the trace to " + cli::quoted(*s.opts.trace, 200) + ": " + err);
    }
    return status;
}

/// What the console left behind.
struct RunOutcome {
    os::RunResult result;
    os::Screen finalScreen{};
    std::string frontEndFailure;
};

/// A status to end with before the tool runs, or nothing to go on.
using Stop = std::optional<int>;

/// Reads the command line into `opts`; a status when that already ends the program (an image command,
/// --help, --version, a bad option).
Stop parse(const std::vector<std::string>& args, std::optional<Options>& opts) {
    if (const std::optional<int> status = cardimages::runImageCommand(args)) {
        return *status;
    }
    std::string err;
    opts = parseOptions(args, err);
    if (!opts) {
        return complain(kUsageProblem, err + "\nTry 'carddump --help' for more information.");
    }
    if (opts->help) {
        std::cout << usageText();
        return 0;
    }
    if (opts->version) {
        std::cout << "carddump " << CARDDUMP_VERSION << "\n";
        return 0;
    }
    return std::nullopt;
}

/// Headless: reads and parses the script from --keys or --script.
Stop readScript(Session& s) {
    if (!s.opts.headless()) {
        return std::nullopt;
    }
    std::string text, err;
    if (s.opts.keys) {
        text = *s.opts.keys;
    } else if (!readScriptFile(*s.opts.script, text, err)) {
        return complain(kUsageProblem, "cannot read script " + cli::quoted(*s.opts.script, 200) + ": " + err);
    }
    s.script = ScriptInput::parse(text, err);
    if (!s.script) {
        return complain(kUsageProblem, err);
    }
    return std::nullopt;
}

/// The font is checked before the tool runs, not after a dump that the picture would end.
Stop loadGlyphs(Session& s) {
    if (!s.opts.screenshot || !wantsPng(*s.opts.screenshot)) {
        return std::nullopt;
    }
    std::string err;
    s.pngGlyphs = loadCellGlyphs(err);
    if (!s.pngGlyphs) {
        return complain(kHostProblem, "cannot make PNG screenshots: " + err);
    }
    return std::nullopt;
}

/// Headless, the stop signals are taken from here on: before the first thread starts, and while nothing
/// has been written yet. A second signal writes the last screen shown and the report at once.
void watchSignals(Session& s) {
    if (!s.opts.headless()) {
        return;
    }
    s.signals = std::make_unique<SignalWatch>([&s](int sig) {
        const std::vector<OperationRecord> ops = s.report.operations();
        std::cerr
            << "carddump: stopped at once by a second signal (" << sig << ")"
            << (!ops.empty() && ops.back().outcome == Outcome::Unfinished
                    ? "; an operation in progress did not end, and a file it was writing may be incomplete"
                    : "")
            << "\n";
        os::Screen screen;
        {
            std::lock_guard lock(s.shown.mutex);
            screen = s.shown.screen;
        }
        if (!s.shown.written.exchange(true)) {
            writeFinalScreen(s.opts, screen, s.glyphs(), 0);
            writeReport(s, 128 + sig);
        }
        finishTrace(s, "stopped at once by signal " + std::to_string(sig), 0);
    });
}

/// Opens the cards of --card (the demo card when none is given), telling on standard error what in each
/// the console will not show, and checks that the script names no card beyond them.
Stop openCards(Session& s) {
    std::string err;
    for (const std::string& path : s.opts.cards) {
        std::shared_ptr<os::Card> card = openCardArgument(path, err);
        if (!card) {
            return complain(kHostProblem,
                            "cannot use card " + cli::quoted(path, 200) + ": " + cli::printable(err));
        }
        // A partition that will not mount says so only as a result code on the console: tell why here.
        for (u32 p = 0; p < 3; ++p) {
            if (const std::string problem = os::media::partitionProblem(*card, p); !problem.empty()) {
                std::cerr << "carddump: card " << cli::quoted(path, 200) << ": " << cli::printable(problem)
                          << "\n";
            }
        }
        if (const auto left = os::media::storageLeftOut(*card); !left.empty()) {
            std::cerr << "carddump: card " << cli::quoted(path, 200) << ": " << leftOutLine(left) << "\n";
        }
        s.config.cards.push_back(std::move(card));
    }
    if (s.config.cards.empty()) { // made while the program starts: it takes longer than the first screen
        s.config.cards.push_back(std::make_shared<DeferredCard>([] { return os::makeDemoCard(); }));
    }
    if (s.script) {
        const std::string why = s.script->checkCardCount(s.config.cards.size());
        if (!why.empty()) {
            return complain(kUsageProblem, why);
        }
    }
    return std::nullopt;
}

/// Opens the SD card's directory; headless, its writes are logged for the report.
Stop openSd(Session& s) {
    std::string err;
    std::shared_ptr<os::SdCard> sd = os::openHostSdCard(s.opts.sdDir, err);
    if (!sd) {
        return complain(kHostProblem, "cannot use " + cli::quoted(s.opts.sdDir, 200) +
                                          " as the SD card: " + cli::printable(err));
    }
    sd->options().fat32 = s.opts.sdFat32;
    if (s.opts.headless()) {
        sd = loggingWrites(std::move(sd), s.writeLog);
    }
    s.config.sd = std::move(sd);
    return std::nullopt;
}

/// Opens the window or the terminal, unless the run is headless.
Stop openFrontEnd(Session& s) {
    std::string err;
    int stoppedBy = 0;
    if (s.opts.window) {
        s.term = Window::open(err, stoppedBy);
    } else if (!s.opts.headless()) {
        s.term = Terminal::open(err);
    } else {
        return std::nullopt;
    }
    if (!s.term) {
        return complain(stoppedBy != 0 ? 128 + stoppedBy : kHostProblem, err);
    }
    return std::nullopt;
}

/// The report and the trace are refused before anything runs when their names cannot take them (a link, a
/// FIFO, a directory, ...: status 2), or their directories no new file (status 1); their temporaries are
/// made beside them.
Stop openOutputs(Session& s) {
    std::string err;
    bool refused = false;
    if (s.opts.report && *s.opts.report != "-" &&
        !s.reportFile.open(*s.opts.report, "carddump-report-", err, refused)) {
        return complain(refused ? kUsageProblem : kHostProblem,
                        "cannot write the report to " + cli::quoted(*s.opts.report, 200) + ": " + err);
    }
    if (s.opts.trace && !s.trace.open(*s.opts.trace, err, refused)) {
        return complain(refused ? kUsageProblem : kHostProblem,
                        "cannot write the trace to " + cli::quoted(*s.opts.trace, 200) + ": " + err);
    }
    return std::nullopt;
}

/// Gathers what the run needs, in the order its problems are reported.
Stop prepare(Session& s) {
    if (Stop stop = openOutputs(s)) {
        return stop;
    }
    if (Stop stop = readScript(s)) {
        return stop;
    }
    if (Stop stop = loadGlyphs(s)) {
        return stop;
    }
    watchSignals(s);
    if (Stop stop = openCards(s)) {
        return stop;
    }
    if (Stop stop = openSd(s)) {
        return stop;
    }
    s.config.startWithCard = !s.opts.noCard;
    s.config.faults = s.opts.faults;
    s.config.vsync = s.opts.vsync.value_or(s.opts.headless() ? os::VsyncMode::Instant : os::VsyncMode::Real);
    return openFrontEnd(s);
}

/// Runs the tool on the console, driven by the script or by the front end, until it ends.
RunOutcome run(Session& s) {
    RunOutcome out;
    {
        os::System sys(std::move(s.config));
        if (s.opts.trace) {
            sys.requestLog().setObserver(
                [&s](u64 sequence, const os::RequestRecord& r) { s.trace.add(sequence, r); });
        }
        std::optional<SignalStoppedInput> stoppable;
        if (s.script) {
            s.script->attach(&sys.slot());
            stoppable.emplace(*s.script, *s.signals);
            sys.controller().setSource(&*stoppable);
            sys.display().onPresent = [&s](const os::Screen& screen) {
                s.report.presented(screen);
                std::lock_guard lock(s.shown.mutex);
                s.shown.screen = screen;
            };
        } else {
            connectFrontEnd(*s.term, sys);
            // Stopped at once, the trace is written as far as it got.
            s.term->onStopNow = [&s] { finishTrace(s, "stopped at once: asked to quit twice", 0); };
        }
        out.result = sys.run(hznRuntimeEntry<hznMain>);
        out.finalScreen = sys.display().presented();
        sys.requestLog().setObserver(nullptr);
        sys.display().onPresent = nullptr;
        sys.controller().setSource(nullptr);
        if (s.term) {
            s.term->close();
        }
    }
    out.frontEndFailure = s.term ? s.term->failure() : "";
    s.term.reset();
    return out;
}

/// Tells how the run ended (status, signal, the tool's last screen, leaks) and writes the final screen,
/// the screenshot and the report; the program's exit status.
int report(Session& s, const RunOutcome& out) {
    const Options& opts = s.opts;
    int status = out.result.status & 0xFF;
    // Headless, a script learns from the status that what it asked for did not all happen.
    if (opts.headless() && status == 0 && !s.report.allDone()) {
        status = kOperationFailed;
    }
    if (s.signals && s.signals->received() != 0) {
        status = 128 + s.signals->received();
        std::cerr << "carddump: quit on signal " << s.signals->received() << "\n";
    }
    if (!opts.headless() && status != 0 && !opts.screen) {
        // The terminal's screen is gone with the alternate screen (the window with itself): keep the tool's
        // last words visible.
        std::string text = screenText(out.finalScreen);
        while (text.ends_with("\n\n")) {
            text.pop_back();
        }
        std::cerr << "carddump: the tool ended with status " << status << "; its last screen:\n" << text;
    }
    if (!out.frontEndFailure.empty()) {
        status = complain(kHostProblem, out.frontEndFailure);
    }
    if (!s.shown.written.exchange(true)) {
        status = writeFinalScreen(opts, out.finalScreen, s.glyphs(), status);
        status = writeReport(s, status);
    }
    status = finishTrace(s, "", status);
    for (const std::string& leak : out.result.leaks) {
        std::cerr << (leak.starts_with("leaked handle") ? "" : "leaked handle ") << leak << "\n";
    }
    return status;
}

} // namespace

int runHost(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::optional<Options> opts;
    if (const Stop stop = parse(args, opts)) {
        return *stop;
    }
    Session session(*opts);
    if (const Stop stop = prepare(session)) {
        // The tool never ran: the account holds no operation, with the status the run ends with.
        int status = *stop;
        if (!session.shown.written.exchange(true)) {
            status = writeReport(session, status);
        }
        return finishTrace(session, "", status);
    }
    const RunOutcome outcome = run(session);
    return report(session, outcome);
}

} // namespace hzn::host
