// The host program's command line.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "os/display.h"
#include "os/fault_plan.h"

namespace hzn::host {

enum class ScreenFormat { Text, Ansi };

struct Options {
    std::vector<std::string> cards;    ///< --card, in order
    bool noCard = false;               ///< --no-card
    std::string sdDir = "sdcard";      ///< --sd
    bool sdFat32 = false;              ///< --sd-fat32
    std::optional<std::string> script; ///< --script FILE ("-" is standard input)
    std::optional<std::string> keys;   ///< --keys TOKENS
    std::optional<std::string> screen; ///< --screen FILE ("-" is standard output)
    ScreenFormat screenFormat = ScreenFormat::Text;
    std::optional<std::string> screenshot; ///< --screenshot FILE.svg or FILE.png
    std::optional<std::string> report;     ///< --report FILE: the headless run's account, as JSON
    std::optional<std::string> trace;      ///< --trace FILE: every request the tool sends, JSON Lines
    std::optional<os::VsyncMode> vsync;    ///< --vsync; unset: real in the terminal, instant headless
    std::vector<os::Fault> faults;         ///< --fault, in order
    bool window = false;                   ///< --window: a window instead of the terminal
    bool help = false;
    bool version = false;

    /// Headless: the controller follows a script and no terminal is used.
    bool headless() const { return script.has_value() || keys.has_value(); }
};

/// Parses the arguments after the program name. On a bad option returns nothing and says why in `err`.
std::optional<Options> parseOptions(std::span<const std::string> args, std::string& err);

/// The text of --help.
std::string usageText();

/// The console's options, as --help lists them.
std::vector<cli::OptionDoc> consoleOptionDocs();

} // namespace hzn::host
