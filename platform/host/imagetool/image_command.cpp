/*
 * Turns the arguments of the info, check and trim commands into calls of runInfo, runCheck and
 * runTrim. Each command has a struct that its arguments land in, a table of option rows whose
 * setters fill that struct, and a help text; the same rows drive the parsing, the option list of
 * --help and the documentation handed out by imageCommandDocs. runImageCommand picks the command
 * by the first argument, lets parse fill the struct and collect the operands, then checks what the
 * rows cannot express, such as operand counts, before anything runs.
 */
#include "host/imagetool/image_command.h"

#include <iostream>
#include <vector>

#include "host/command_line.h"
#include "host/imagetool/image_check.h"
#include "host/imagetool/image_info.h"
#include "host/imagetool/image_trim.h"

namespace hzn::host::imagetool {

namespace {

// The same status the commands give for an image that cannot be read, so a script cannot tell the
// two apart by status alone.
constexpr int kUsage = 2;

struct InfoArgs {
    bool json = false, quiet = false, help = false;
};
struct CheckArgs {
    CheckOptions opts;
    bool help = false;
};
struct TrimArgs {
    TrimOptions opts;
    bool help = false;
};

// One setter serves structs of both shapes: the requires test is settled at compile time, so
// CheckArgs gets opts.json set and InfoArgs, which has no opts, its own json. The branch not taken
// is discarded, or it would not compile for the other shape.
template <class T> void setJson(T& a, std::string_view, std::string) {
    if constexpr (requires { a.opts.json; }) {
        a.opts.json = true;
    } else {
        a.json = true;
    }
}
template <class T> void setQuiet(T& a, std::string_view, std::string) {
    if constexpr (requires { a.opts.quiet; }) {
        a.opts.quiet = true;
    } else {
        a.quiet = true;
    }
}
template <class T> void setHelp(T& a, std::string_view, std::string) {
    a.help = true;
}

const OptionRow<InfoArgs> kInfoRows[] = {
    {"--json", "", "", "print one JSON document", setJson<InfoArgs>},
    {"--quiet", "", "", "show no progress", setQuiet<InfoArgs>},
    {"--help", "-h", "", "show this help", setHelp<InfoArgs>},
};

const OptionRow<CheckArgs> kCheckRows[] = {
    {"--dat", "", "FILE", "a Logiqx XML DAT file: name the entry each image matches",
     [](CheckArgs& a, std::string_view n, std::string v) { setOnce(a.opts.dat, n, std::move(v)); }},
    {"--json", "", "", "print one JSON document (a list of them for several images)", setJson<CheckArgs>},
    {"--quiet", "", "", "show no progress", setQuiet<CheckArgs>},
    {"--help", "-h", "", "show this help", setHelp<CheckArgs>},
};

const OptionRow<TrimArgs> kTrimRows[] = {
    {"-o", "--output", "OUT", "write the trimmed image to OUT, a new file",
     [](TrimArgs& a, std::string_view n, std::string v) { setOnce(a.opts.output, n, std::move(v)); }},
    {"--in-place", "", "", "truncate IMAGE itself",
     [](TrimArgs& a, std::string_view, std::string) { a.opts.inPlace = true; }},
    {"--quiet", "", "", "show no progress", setQuiet<TrimArgs>},
    {"--help", "-h", "", "show this help", setHelp<TrimArgs>},
};

// What each command's --help says above its options: its usage line and what it does.
struct CommandText {
    std::string_view usage, summary;
};
// The usage line is written by hand: an option added to the rows shows up in the option list by
// itself, but here only when it is added too.
constexpr CommandText kInfoText = {
    "info IMAGE [--json] [--quiet]",
    "Shows a card image's header, size, certificate, partitions and files.\n"
    "Exit status: 0 shown, 1 not a card image, 2 the image could not be read, or bad arguments."};
constexpr CommandText kCheckText = {
    "check IMAGE... [--dat FILE] [--json] [--quiet]",
    "Verifies card images: the header, the root and partition headers and every file's hashed\n"
    "region against the card's own hashes; prints CRC32, MD5, SHA-1 and SHA-256 of each image.\n"
    "Exit status: 0 all passed (and matched the DAT), 1 a check failed or no entry matched,\n"
    "2 an image or the DAT could not be read, or bad arguments."};
constexpr CommandText kTrimText = {
    "trim IMAGE (-o OUT | --in-place) [--quiet]",
    "Cuts a card image at its valid data end, only when it is complete, its card checks pass and\n"
    "every byte past the end is 0xFF; otherwise exits with 1 and writes nothing.\n"
    "Exit status: 0 trimmed (or trimmed already), 1 not trimmed (the reason is shown),\n"
    "2 the image could not be read, OUT could not be written or would be read as a part of the\n"
    "image, or bad arguments; 128 + N: signal N stopped it (OUT is there only if complete)."};

constexpr const char* kImageNote =
    "An IMAGE game.xci with game.xci1, game.xci2, ... beside it (a FAT32 dump) is read as their\n"
    "concatenation.\n";

// Returns the status so that a caller can report and leave in one statement.
int usageError(const std::string& command, const std::string& why) {
    std::cerr << "carddump: " << why << "\nTry 'carddump " << command << " --help' for more information.\n";
    return kUsage;
}

/// Parses a subcommand's arguments by its rows; on success `positionals` holds its operands.
template <class Args>
std::optional<int> parse(const std::string& command, std::span<const OptionRow<Args>> rows,
                         std::span<const std::string> args, Args& out, std::vector<std::string>& positionals,
                         const CommandText& text) {
    std::string err;
    if (!parseOptionRows(rows, args, out, &positionals, err)) {
        return usageError(command, err);
    }
    // Help is answered before the caller counts operands, so "trim --help" works without an IMAGE;
    // a line that fails to parse is still an error, even with --help in it.
    if (out.help) {
        // The summary has no newline at its end and the note has one, so the newline before
        // "Options:" makes a blank line.
        std::cout << "Usage: carddump " << text.usage << "\n"
                  << text.summary << "\n"
                  << kImageNote << "\nOptions:\n"
                  << optionList(rows);
        return 0;
    }
    // Nothing means go on. Help yields 0, which must end the command too, so callers test whether
    // there is a value, not what it is.
    return std::nullopt;
}

} // namespace

std::vector<ImageCommandDoc> imageCommandDocs() {
    return {{"info", kInfoText.usage, kInfoText.summary, optionDocs<InfoArgs>(kInfoRows)},
            {"check", kCheckText.usage, kCheckText.summary, optionDocs<CheckArgs>(kCheckRows)},
            {"trim", kTrimText.usage, kTrimText.summary, optionDocs<TrimArgs>(kTrimRows)}};
}

std::string_view imageNote() {
    return kImageNote;
}

std::optional<int> runImageCommand(std::span<const std::string> args) {
    // Must come before args[0] and subspan(1), which need at least one element.
    if (args.empty()) {
        return std::nullopt;
    }
    const std::string& command = args[0];
    const std::span<const std::string> rest = args.subspan(1);
    std::vector<std::string> operands;
    if (command == "info") {
        InfoArgs a;
        // The argument type is named because a span parameter cannot be deduced from an array of
        // rows.
        if (auto done = parse<InfoArgs>(command, kInfoRows, rest, a, operands, kInfoText)) {
            return done;
        }
        if (operands.size() != 1) {
            return usageError(command, "info takes one IMAGE");
        }
        return runInfo(operands[0], a.json, a.quiet, std::cout, std::cerr);
    }
    if (command == "check") {
        CheckArgs a;
        if (auto done = parse<CheckArgs>(command, kCheckRows, rest, a, operands, kCheckText)) {
            return done;
        }
        if (operands.empty()) {
            return usageError(command, "check needs at least one IMAGE");
        }
        return runCheck(operands, a.opts, std::cout, std::cerr);
    }
    if (command == "trim") {
        TrimArgs a;
        if (auto done = parse<TrimArgs>(command, kTrimRows, rest, a, operands, kTrimText)) {
            return done;
        }
        if (operands.size() != 1) {
            return usageError(command, "trim takes one IMAGE");
        }
        // Together with the next test this leaves exactly one destination: both given or neither
        // given ends with status 2 before the image is touched.
        if (a.opts.output && a.opts.inPlace) {
            return usageError(command, "trim takes -o OUT or --in-place, not both");
        }
        if (!a.opts.output && !a.opts.inPlace) {
            return usageError(command, "trim needs either -o OUT or --in-place");
        }
        return runTrim(operands[0], a.opts, std::cout, std::cerr);
    }
    // The command must come first and match exactly: "--json info" ends up here.
    return std::nullopt;
}

} // namespace hzn::host::imagetool
