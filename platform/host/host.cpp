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
#include "host/imagetool/image_command.h"
#include "host/options.h"
#include "host/screen_output.h"
#include "host/screenshot.h"
#include "host/quote.h"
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
    if (out)
        out << text;
    if (out)
        out.flush();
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
        if (index < slot.cards().size())
            slot.insert(index);
    };
    term.status = [&slot] {
        if (!slot.inserted())
            return std::string("slot empty");
        const auto& cards = slot.cards();
        for (size_t i = 0; i < cards.size(); ++i)
            if (cards[i] == slot.card())
                return cards.size() > 1 ? "card " + std::to_string(i) + " in" : std::string("card in");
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
        if (!writeText(*screenTarget, text, err))
            status = complain(kHostProblem, "cannot write the screen to '" + *screenTarget + "': " + err);
    }
    if (opts.screenshot) {
        const std::optional<std::string> picture = screenshotBytes(screen, *opts.screenshot, pngGlyphs, err);
        if (!picture || !writeText(*opts.screenshot, *picture, err))
            status =
                complain(kHostProblem, "cannot write the screenshot to '" + *opts.screenshot + "': " + err);
    }
    return status;
}

/// Writes the run's account where --report asks; the status of a host problem, or `status`.
int writeReport(const Options& opts, const RunReport& report, int status) {
    if (!opts.report)
        return status;
    std::string err;
    if (!writeText(*opts.report, report.json(status), err))
        return complain(kHostProblem, "cannot write the report to " + quoted(*opts.report, 200) + ": " + err);
    return status;
}

/// The screen last presented, kept for a signal that stops the program at once on another thread, and
/// whether the final screen is being written already (it is written once).
struct ShownScreen {
    std::mutex mutex;
    os::Screen screen{};
    std::atomic<bool> written{false};
};

} // namespace

int runHost(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const std::optional<int> status = imagetool::runImageCommand(args)) {
        return *status;
    }
    std::string err;
    const std::optional<Options> parsed = parseOptions(args, err);
    if (!parsed)
        return complain(kUsageProblem, err + "\nTry 'carddump --help' for more information.");
    const Options& opts = *parsed;
    if (opts.help) {
        std::cout << usageText();
        return 0;
    }
    if (opts.version) {
        std::cout << "carddump " << CARDDUMP_VERSION << "\n";
        return 0;
    }

    std::optional<ScriptInput> script;
    if (opts.headless()) {
        std::string text;
        if (opts.keys) {
            text = *opts.keys;
        } else if (!readScriptFile(*opts.script, text, err)) {
            return complain(kUsageProblem, "cannot read script " + quoted(*opts.script, 200) + ": " + err);
        }
        script = ScriptInput::parse(text, err);
        if (!script)
            return complain(kUsageProblem, err);
    }

    // The font is checked before the tool runs, not after a dump that the picture would end.
    std::optional<GlyphAtlas> pngGlyphs;
    if (opts.screenshot && wantsPng(*opts.screenshot)) {
        pngGlyphs = loadCellGlyphs(err);
        if (!pngGlyphs)
            return complain(kHostProblem, "cannot make PNG screenshots: " + err);
    }

    // Headless, the stop signals are taken from here on: before the first thread starts, and while nothing
    // has been written yet.
    ShownScreen shown;
    const auto writeLog = std::make_shared<SdWriteLog>();
    RunReport report(writeLog);
    std::unique_ptr<SignalWatch> signals;
    if (opts.headless())
        signals = std::make_unique<SignalWatch>([&opts, &shown, &pngGlyphs, &report](int sig) {
            std::cerr
                << "carddump: stopped at once by a second signal (" << sig
                << "); an operation in progress did not end, and a file it was writing may be incomplete\n";
            os::Screen screen;
            {
                std::lock_guard lock(shown.mutex);
                screen = shown.screen;
            }
            if (!shown.written.exchange(true)) {
                writeFinalScreen(opts, screen, pngGlyphs ? &*pngGlyphs : nullptr, 0);
                writeReport(opts, report, 128 + sig);
            }
        });

    std::vector<std::shared_ptr<os::Card>> cards;
    for (const std::string& path : opts.cards) {
        std::shared_ptr<os::Card> card = openCardArgument(path, err);
        if (!card)
            return complain(kHostProblem, "cannot use card " + quoted(path, 200) + ": " + printable(err));
        // A partition that will not mount says so only as a result code on the console: tell why here.
        for (u32 p = 0; p < 3; ++p)
            if (const std::string problem = os::media::partitionProblem(*card, p); !problem.empty())
                std::cerr << "carddump: card " << quoted(path, 200) << ": " << printable(problem) << "\n";
        if (const auto left = os::media::storageLeftOut(*card); !left.empty())
            std::cerr << "carddump: card " << quoted(path, 200) << ": " << leftOutLine(left) << "\n";
        cards.push_back(std::move(card));
    }
    if (cards.empty()) // made while the program starts: it takes longer than the first screen
        cards.push_back(std::make_shared<DeferredCard>([] { return os::makeDemoCard(); }));
    if (script) {
        const std::string why = script->checkCardCount(cards.size());
        if (!why.empty())
            return complain(kUsageProblem, why);
    }

    std::shared_ptr<os::SdCard> sd = os::openHostSdCard(opts.sdDir, err);
    if (!sd)
        return complain(kHostProblem, "cannot use '" + opts.sdDir + "' as the SD card: " + err);
    sd->options().fat32 = opts.sdFat32;
    // Headless, the report tells which files each operation wrote.
    if (opts.headless())
        sd = loggingWrites(std::move(sd), writeLog);

    os::SystemConfig config;
    config.cards = std::move(cards);
    config.startWithCard = !opts.noCard;
    config.sd = std::move(sd);
    config.faults = opts.faults;
    config.vsync = opts.vsync.value_or(opts.headless() ? os::VsyncMode::Instant : os::VsyncMode::Real);

    std::unique_ptr<FrontEnd> term;
    if (opts.window) {
        term = Window::open(err);
        if (!term)
            return complain(kHostProblem, err);
    } else if (!opts.headless()) {
        term = Terminal::open(err);
        if (!term)
            return complain(kHostProblem, err);
    }

    os::RunResult result;
    os::Screen finalScreen{};
    {
        os::System sys(std::move(config));
        std::optional<SignalStoppedInput> stoppable;
        if (script) {
            script->attach(&sys.slot());
            stoppable.emplace(*script, *signals);
            sys.controller().setSource(&*stoppable);
            sys.display().onPresent = [&shown, &report](const os::Screen& screen) {
                report.presented(screen);
                std::lock_guard lock(shown.mutex);
                shown.screen = screen;
            };
        } else {
            connectFrontEnd(*term, sys);
        }
        result = sys.run(hznRuntimeEntry<hznMain>);
        finalScreen = sys.display().presented();
        sys.display().onPresent = nullptr;
        sys.controller().setSource(nullptr);
        if (term)
            term->close();
    }
    const std::string frontEndFailure = term ? term->failure() : "";
    term.reset();

    int status = result.status & 0xFF;
    // Headless, a script learns from the status that what it asked for did not all happen.
    if (opts.headless() && status == 0 && !report.allDone())
        status = kOperationFailed;
    if (signals && signals->received() != 0) {
        status = 128 + signals->received();
        std::cerr << "carddump: quit on signal " << signals->received() << "\n";
    }
    if (!opts.headless() && status != 0 && !opts.screen) {
        // The terminal's screen is gone with the alternate screen (the window with itself): keep the tool's
        // last words visible.
        std::string text = screenText(finalScreen);
        while (text.ends_with("\n\n"))
            text.pop_back();
        std::cerr << "carddump: the tool ended with status " << status << "; its last screen:\n" << text;
    }
    if (!frontEndFailure.empty())
        status = complain(kHostProblem, frontEndFailure);
    if (!shown.written.exchange(true)) {
        status = writeFinalScreen(opts, finalScreen, pngGlyphs ? &*pngGlyphs : nullptr, status);
        status = writeReport(opts, report, status);
    }
    for (const std::string& leak : result.leaks)
        std::cerr << (leak.starts_with("leaked handle") ? "" : "leaked handle ") << leak << "\n";
    return status;
}

} // namespace hzn::host
