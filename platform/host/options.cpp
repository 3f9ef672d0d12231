/*
 * Turns the command line into an Options value and writes the help text, both from one table of
 * rows. A row holds an option's names, its value's placeholder, its help and a function that
 * stores the value; such a function rejects a bad value by throwing cli::BadOption. Conditions
 * between options are tested only after all rows have been applied. The manual page takes its
 * option entries from the same table, so a new option is documented there as soon as its row
 * exists.
 */
#include "host/options.h"

#include "host/card_argument.h"
#include "cli/command_line.h"
#include "images/commands/image_command.h"
#include "host/key_map.h"
#include "cli/quote.h"

namespace hzn::host {

namespace {

// Being noreturn, it lets the helpers below go on as if their test had passed, with no dummy
// return value after the call.
[[noreturn]] void refuse(std::string why) {
    throw cli::BadOption(std::move(why));
}

// A value that must not be empty; `what` says what it names, for the error.
std::string nonEmpty(std::string_view name, std::string v, const char* what) {
    // The value is handed back so that a row can check and store it in one expression. An empty
    // value for --sd gives "option --sd needs a directory".
    if (v.empty()) {
        refuse("option " + std::string(name) + " needs " + what);
    }
    return v;
}

// A value that is one of two words, each standing for one setting.
template <class T>
T either(std::string_view name, const std::string& v, const char* a, T forA, const char* b, T forB) {
    // The comparison is exact and case counts: "Real" for --vsync is refused with "--vsync must be
    // real or instant, not" and the quoted word.
    if (v == a) {
        return forA;
    }
    if (v != b) {
        refuse(std::string(name) + " must be " + a + " or " + b + ", not " + cli::quoted(v));
    }
    return forB;
}

os::Fault fault(const std::string& v) {
    std::string why;
    auto f = os::parseFault(v, why);
    // The parser's message names the form already, as typed: shown escaped.
    if (!f) {
        // An empty reason falls back to a message that quotes the value. The call does not return,
        // so the dereference below is reached only with a parsed fault.
        refuse(why.empty() ? "bad fault " + cli::quoted(v) : cli::printable(why));
    }
    return *f;
}

using Row = cli::OptionRow<Options>;

constexpr size_t kFaultHelpColumn = 36; // where the descriptions of the fault forms start

// --help's list of fault forms: one entry per form of the fault table.
std::string faultHelp() {
    std::string out;
    for (const os::FaultForm& form : os::faultForms()) {
        // The syntax text comes from the same function that the manual page uses, so both show a
        // form alike.
        out += cli::helpEntry(os::faultSyntax(form), form.help, kFaultHelpColumn);
    }
    return out;
}

// The console's options, in the order --help lists them.
const Row kOptions[] = {
    {"--card", "", "PATH",
     "insert this card (image file or card directory) at start; repeatable;\n"
     "synthetic:SIZE[:SEED] is a synthetic card of SIZE bytes (K, M, G: 1024-based;\n"
     "1M to 30464M) over the pattern of SEED (0-65535, default 1), made without disk",
     [](Options& o, std::string_view n, std::string v) {
         // Only a name in the synthetic form is parsed here, and just to refuse a bad one early:
         // what gets stored is the text as given. Any other value is taken as a path and is not
         // looked up on disk at this point.
         std::string why;
         if (namesSyntheticCard(v) && !parseSyntheticCard(v, why)) {
             refuse("bad card " + cli::quoted(v, 60) + ": " + why);
         }
         // Cards are kept in the order given, which is the order that insert:N in a script and the
         // digit keys count from 0.
         o.cards.push_back(nonEmpty(n, std::move(v), "a path"));
     }},
    {"--no-card", "", "", "start with the slot empty (the cards can be inserted later)",
     [](Options& o, std::string_view, std::string) { o.noCard = true; }},
    {"--sd", "", "DIR", "the SD card's root directory (default ./sdcard, created when missing)",
     [](Options& o, std::string_view n, std::string v) {
         // Assigned directly, so when the option is repeated the last directory stands.
         o.sdDir = nonEmpty(n, std::move(v), "a directory");
     }},
    {"--sd-fat32", "", "", "the SD card behaves as FAT32: no file grows past 4294967295 bytes",
     [](Options& o, std::string_view, std::string) { o.sdFat32 = true; }},
    {"--script", "", "FILE", "headless: the controller follows the script in FILE ('-' is standard input)",
     [](Options& o, std::string_view n, std::string v) { cli::setOnce(o.script, n, std::move(v)); }},
    {"--keys", "", "TOKENS", "headless: the controller follows TOKENS",
     [](Options& o, std::string_view n, std::string v) { cli::setOnce(o.keys, n, std::move(v), true); }},
    {"--screen", "", "FILE",
     "at exit, write the final screen to FILE ('-' is standard output, the headless\ndefault)",
     [](Options& o, std::string_view n, std::string v) { cli::setOnce(o.screen, n, std::move(v)); }},
    {"--screen-format", "", "FMT", "text (default) or ansi (each run of attributes with its SGR sequence)",
     [](Options& o, std::string_view n, std::string v) {
         // The word becomes an enum value at once, so code that uses the options never compares
         // strings.
         o.screenFormat = either(n, v, "text", ScreenFormat::Text, "ansi", ScreenFormat::Ansi);
     }},
    {"--screenshot", "", "FILE", "at exit, write the final screen as a picture: PNG for FILE.png, else SVG",
     [](Options& o, std::string_view n, std::string v) { cli::setOnce(o.screenshot, n, std::move(v)); }},
    {"--report", "", "FILE",
     "headless: at exit, write an account of the run to FILE as JSON: each operation's\ntitle, outcome "
     "(done, failed, cancelled, unfinished), last line, and the files it\nwrote or deleted under the SD "
     "card's root with their sizes",
     [](Options& o, std::string_view n, std::string v) { cli::setOnce(o.report, n, std::move(v)); }},
    {"--trace", "", "FILE",
     "write every request the tool sends to FILE, one JSON object a line as it is\nanswered: its number, "
     "interface, command, session, arguments, result and the\nfaults that acted on it; at most 64 MiB, "
     "then a last line says the trace stopped",
     [](Options& o, std::string_view n, std::string v) {
         // The argument is evaluated before the call, so an empty name is refused before the trace
         // setting is touched.
         cli::setOnce(o.trace, n, nonEmpty(n, std::move(v), "a file"));
     }},
    {"--vsync", "", "MODE", "real (60 Hz, the terminal's default) or instant (the headless default)",
     [](Options& o, std::string_view n, std::string v) {
         o.vsync = either(n, v, "real", os::VsyncMode::Real, "instant", os::VsyncMode::Instant);
     }},
    {"--fault", "", "FAULT", "add a fault to the plan; repeatable (the forms are below)",
     [](Options& o, std::string_view, std::string v) { o.faults.push_back(fault(v)); }},
    {"--window", "", "", "show the console in a window (keyboard and gamepads) instead of the terminal",
     [](Options& o, std::string_view, std::string) { o.window = true; }},
    {"--help", "-h", "", "show this help", [](Options& o, std::string_view, std::string) { o.help = true; }},
    {"--version", "", "", "show the version",
     [](Options& o, std::string_view, std::string) { o.version = true; }},
};

// --help's list of the image commands: each one's usage line.
std::string imageCommandList() {
    std::string out;
    for (const cardimages::ImageCommandDoc& c : cardimages::imageCommandDocs()) {
        // Each command takes one line, indented by two blanks to sit under its heading in the help
        // text.
        out += "  carddump " + std::string(c.usage) + "\n";
    }
    return out;
}

// The span takes its length from the array, so adding a row needs no count to be changed. Parsing,
// the help list and the documentation entries all get the table through here.
std::span<const Row> optionRows() {
    return kOptions;
}

} // namespace

std::optional<Options> parseOptions(std::span<const std::string> args, std::string& err) {
    Options o;
    // The rows write into `o` as they are applied, so after an error it may be partly filled; it
    // is dropped and the caller gets only the message.
    if (!cli::parseOptionRows(optionRows(), args, o, nullptr, err)) {
        return std::nullopt;
    }
    // These tests follow the whole parse, so the order of the options on the command line makes no
    // difference. Only the first conflict found is reported.
    if (o.script && o.keys) {
        err = "give --script or --keys, not both";
        return std::nullopt;
    }
    // The account covers a scripted run, so the option is refused when nothing drives the
    // controller from a script or tokens.
    if (o.report && !o.headless()) {
        err = "--report gives an account of a headless run: give it with --script or --keys";
        return std::nullopt;
    }
    // The reverse of the rule for --report: a window and a script would both claim the
    // controller's input.
    if (o.window && o.headless()) {
        err = "--window takes its input from the keyboard and gamepads: give it without --script or --keys";
        return std::nullopt;
    }
    return o;
}

// Gives the manual page the console's options without exposing the row type or the functions that
// store the values.
std::vector<cli::OptionDoc> consoleOptionDocs() {
    return cli::optionDocs(optionRows());
}

// Joins fixed text with four generated lists: options, fault forms, terminal keys and image
// commands. The raw literals are printed exactly as they stand, so their line breaks and columns
// are part of the output, and the newline that opens each later literal puts its heading on a line
// of its own. The script tokens and exit statuses are written out by hand here, so a change to
// either in the program has to be repeated in this text.
std::string usageText() {
    return R"(Usage: carddump [OPTION]...
Game card dump tool on an emulated console. Without --script or --keys it runs in this terminal
with the demo card inserted and ./sdcard as the SD card.

Options:
)" + cli::optionList(optionRows()) +
           R"(
Script tokens, separated by blanks or newlines, one per input scan:
  BUTTON[+BUTTON...]    the buttons held at that scan: A B X Y L R ZL ZR PLUS MINUS DUP DDOWN DLEFT
                        DRIGHT LSTICK RSTICK LUP LDOWN LLEFT LRIGHT RUP RDOWN RLEFT RRIGHT SL SR
  .                     no button
  TOKEN*N               hold the token's buttons for N scans: one press, so LDOWN*3 moves one row
  TOKEN^N               press them N times, each a scan with them and one without: LDOWN^3 moves
                        three rows
  eject, insert, insert:N
                        act on the card slot before the next scan (N counts the --card cards from 0)
  # ...                 a comment up to the end of the line

Faults (--fault FAULT, repeatable): @N fails only the Nth time, @N+ the Nth and every later time;
=R sets the result code (hexadecimal) in place of the form's own:
)" + faultHelp() +
           R"(
Terminal keys:
)" + keyHelp() +
           R"(
Exit status: the tool's result (255 for -1); 1 when a card or the SD card cannot be used, or an
output cannot be written; 2 for a bad option or script (one that cannot be read included), or for
a FILE of --report or --trace that is a symbolic link or not a regular file.
Headless (--script, --keys): 3 when the tool's result is 0 but an operation the run started did not
end with its success line ("Done!"); 128 + N when signal N stopped the run.

Card image commands (carddump COMMAND --help for each):
)" + imageCommandList();
}

} // namespace hzn::host
