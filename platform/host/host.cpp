#include "host/host.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/deferred_card.h"
#include "host/imagetool/image_command.h"
#include "host/options.h"
#include "host/screen_output.h"
#include "host/screenshot.h"
#include "host/script.h"
#include "host/terminal.h"
#include "host/window.h"
#include "hzn/runtime.h"
#include "hzn/stdio_functions.h"
#include "os/card.h"
#include "os/sdcard.h"
#include "os/system.h"

namespace hzn::host {

namespace {

constexpr int kHostProblem = 1;
constexpr int kUsageProblem = 2;

int complain(int status, const std::string& what) {
    std::cerr << "carddump: " << what << "\n";
    return status;
}

bool readText(const std::string& path, std::string& text, std::string& err) {
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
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
        } else if (!readText(*opts.script, text, err)) {
            return complain(kHostProblem, "cannot read script '" + *opts.script + "': " + err);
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

    std::vector<std::shared_ptr<os::Card>> cards;
    for (const std::string& path : opts.cards) {
        std::shared_ptr<os::Card> card = os::openCard(path, err);
        if (!card)
            return complain(kHostProblem, "cannot use card '" + path + "': " + err);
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

    os::SystemConfig config;
    config.cards = std::move(cards);
    config.startWithCard = !opts.noCard;
    config.sd = std::move(sd);
    config.faults = opts.faults;
    config.vsync = opts.vsync.value_or(opts.headless() ? os::VsyncMode::Instant : os::VsyncMode::Real);

    std::unique_ptr<FrontEnd> term;
    if (opts.window) {
        std::optional<GlyphAtlas> glyphs = loadCellGlyphs(err);
        if (glyphs)
            term = Window::open(std::move(*glyphs), err);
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
        if (script) {
            script->attach(&sys.slot());
            sys.controller().setSource(&*script);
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
    term.reset();

    int status = result.status & 0xFF;
    if (!opts.headless() && status != 0 && !opts.screen) {
        // The terminal's screen is gone with the alternate screen (the window with itself): keep the tool's
        // last words visible.
        std::string text = screenText(finalScreen);
        while (text.ends_with("\n\n"))
            text.pop_back();
        std::cerr << "carddump: the tool ended with status " << status << "; its last screen:\n" << text;
    }
    const std::optional<std::string> screenTarget = opts.screen       ? opts.screen
                                                    : opts.headless() ? std::optional<std::string>("-")
                                                                      : std::nullopt;
    if (screenTarget) {
        const std::string text =
            opts.screenFormat == ScreenFormat::Ansi ? screenAnsi(finalScreen) : screenText(finalScreen);
        if (!writeText(*screenTarget, text, err))
            status = complain(kHostProblem, "cannot write the screen to '" + *screenTarget + "': " + err);
    }
    if (opts.screenshot) {
        const std::optional<std::string> picture =
            screenshotBytes(finalScreen, *opts.screenshot, pngGlyphs ? &*pngGlyphs : nullptr, err);
        if (!picture || !writeText(*opts.screenshot, *picture, err))
            status =
                complain(kHostProblem, "cannot write the screenshot to '" + *opts.screenshot + "': " + err);
    }
    for (const std::string& leak : result.leaks)
        std::cerr << (leak.starts_with("leaked handle") ? "" : "leaked handle ") << leak << "\n";
    return status;
}

} // namespace hzn::host
