/*
 * Turns a carddump argument list into one run of an image command. runImageCommand picks the row
 * of kCommands named by the first argument, runCommand parses the rest into a CommandArgs with the
 * rows optionRows puts together, and the row's run function refuses settings that do not go
 * together and passes the others on as the command's own options. --help and imageCommandDocs are
 * made from the same rows as the parser, so an option cannot be read without being described.
 * Operand counts are checked before run is called, so the run functions index their operands
 * without looking.
 */
#include "images/commands/image_command.h"

#include <iostream>
#include <vector>

#include "cardformat/sha256.h"
#include "cli/command_line.h"
#include "images/commands/image_check.h"
#include "images/commands/image_extract.h"
#include "images/commands/image_info.h"
#include "images/commands/image_ls.h"
#include "images/commands/image_mount.h"
#include "images/commands/image_sort.h"
#include "images/commands/image_trim.h"
#include "cli/quote.h"
#include "images/output/exit_status.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

/// The settings of any image command's command line; each command reads the ones its rows set.
struct CommandArgs {
    bool json = false, quiet = false, help = false;
    std::vector<std::string> dats;
    // An optional without a value means the option was not given, which the run functions use to
    // tell a missing -o or --fixdat from a given one.
    std::optional<std::string> output, fixdat;
    bool inPlace = false;
    bool jsonl = false, csv = false, verbose = false;
    std::optional<std::string> cache, forms;
    unsigned jobs = 0; ///< 0: not given
    bool foreground = false;
    bool move = false, link = false, dryRun = false;
    // Without a value it means the same as "dat"; the option's row lets in only "dat" and "as-is".
    std::optional<std::string> form;
};

/// --jobs N: a whole number from 1 to kMaxJobs.
unsigned jobsValue(std::string_view name, const std::string& v) {
    unsigned n = 0;
    // At most three characters, so an accepted value cannot overflow: the largest is 999, refused
    // below by the range check. Leading zeros pass, so "007" gives 7.
    bool digits = !v.empty() && v.size() <= 3;
    for (const char c : v) {
        digits = digits && c >= '0' && c <= '9';
        // Runs for characters that are not digits too; the unsigned arithmetic may wrap, but
        // digits is false by then and n is not used. For "12" n goes 0, 1, 12.
        n = n * 10 + unsigned(c - '0');
    }
    // 0 is refused here, which leaves 0 in CommandArgs::jobs free to mean that the option was not
    // given.
    if (!digits || n < 1 || n > kMaxJobs) {
        throw cli::BadOption("option " + std::string(name) + " takes a number from 1 to " +
                             std::to_string(kMaxJobs) + ", not '" + cli::printable(v) + "'");
    }
    // From 1 to kMaxJobs.
    return n;
}

using Row = cli::OptionRow<CommandArgs>;

/// How many IMAGE operands a command takes, and what it says otherwise.
struct Operands {
    // Both bounds are inclusive: ls with {1, 2} takes one or two operands.
    size_t min, max;
    std::string_view wrongCount;
};

/// One image command: its documentation, its own options, and what runs it once its command line is read.
struct ImageCommand {
    std::string_view name;
    std::string_view usage;       ///< what follows "carddump " in its usage line
    std::string_view summary;     ///< what it does and its exit statuses
    // A view of one of the option arrays below, which live as long as the program; a temporary
    // list here would leave it dangling.
    std::span<const Row> options; ///< its own options, listed before the shared ones
    // An empty text also keeps --json from being parsed: optionRows adds the row only when there
    // is something to describe.
    std::string_view json;        ///< --json's description; empty for a command without --json
    Operands operands;
    // Gets its own row as well, so that a usage error found late can name the command. Its result
    // is the exit status.
    int (*run)(const ImageCommand& command, const std::vector<std::string>& images, const CommandArgs& args);
};

// Returns the status for bad arguments, so that a caller can report and leave in one statement.
int usageError(std::string_view command, std::string_view why) {
    say(std::cerr) << why;
    std::cerr << "Try 'carddump " << command << " --help' for more information.\n";
    return exit_status::kBadArguments;
}

int runInfoCommand(const ImageCommand&, const std::vector<std::string>& images, const CommandArgs& a) {
    // The command's row takes exactly one operand, so images[0] exists.
    return runInfo(images[0], a.json, a.quiet, std::cout, std::cerr);
}

int runCheckCommand(const ImageCommand& c, const std::vector<std::string>& images, const CommandArgs& a) {
    // Counts the formats asked for: --json --csv adds up to 2 and is refused, while --json given
    // alone, or no format at all, passes.
    if (int(a.json) + int(a.jsonl) + int(a.csv) > 1) {
        return usageError(c.name, "check takes one of --json, --jsonl and --csv");
    }
    CheckOptions opts;
    // The fixdat lists DAT entries that no image matched, so without a DAT there would be nothing
    // to write.
    if (a.fixdat && a.dats.empty()) {
        return usageError(c.name, "--fixdat needs --dat");
    }
    opts.dats = a.dats;
    opts.fixdat = a.fixdat;
    // Presence is enough, because the --forms row accepts no value but "all".
    opts.formsAll = a.forms.has_value();
    opts.cache = a.cache;
    // At most one of the three flags is set by now, so the order of the tests does not decide
    // anything; none of them means text.
    opts.format = a.json    ? CheckFormat::Json
                  : a.jsonl ? CheckFormat::Jsonl
                  : a.csv   ? CheckFormat::Csv
                            : CheckFormat::Text;
    opts.verbose = a.verbose;
    opts.quiet = a.quiet;
    // May still be 0, which CheckOptions takes as defaultJobs().
    opts.jobs = a.jobs;
    return runCheck(images, opts, std::cout, std::cerr);
}

int runSortCommand(const ImageCommand& c, const std::vector<std::string>& paths, const CommandArgs& a) {
    if (int(a.json) + int(a.jsonl) + int(a.csv) > 1) {
        return usageError(c.name, "sort takes one of --json, --jsonl and --csv");
    }
    // Copying is the mode when neither is given, so only the pair has to be refused.
    if (a.move && a.link) {
        return usageError(c.name, "sort takes --move or --link, not both");
    }
    if (a.dats.empty()) {
        return usageError(c.name, "sort needs --dat");
    }
    // Must come before a.output is dereferenced for opts.out below.
    if (!a.output) {
        return usageError(c.name, "sort needs -o OUT");
    }
    // The check part gets only what sort has options for; its verbose, formsAll and fixdat keep
    // their defaults, and the output format goes into SortOptions itself.
    SortOptions opts;
    opts.check.dats = a.dats;
    opts.check.cache = a.cache;
    opts.check.quiet = a.quiet;
    opts.check.jobs = a.jobs;
    opts.out = *a.output;
    // Move and Link cannot both be set here, and with neither flag the sources are copied.
    opts.mode = a.move ? SortMode::Move : a.link ? SortMode::Link : SortMode::Copy;
    // An optional without a value compares unequal to any string, so leaving out --form gives
    // SortForm::Dat, as --form dat does.
    opts.form = a.form == "as-is" ? SortForm::AsIs : SortForm::Dat;
    opts.format = a.json    ? SortFormat::Json
                  : a.jsonl ? SortFormat::Jsonl
                  : a.csv   ? SortFormat::Csv
                            : SortFormat::Text;
    opts.dryRun = a.dryRun;
    return runSort(paths, opts, std::cout, std::cerr);
}

int runTrimCommand(const ImageCommand& c, const std::vector<std::string>& images, const CommandArgs& a) {
    // Together with the next test this asks for exactly one destination: both are refused here,
    // neither is refused there.
    if (a.output && a.inPlace) {
        return usageError(c.name, "trim takes -o OUT or --in-place, not both");
    }
    if (!a.output && !a.inPlace) {
        return usageError(c.name, "trim needs either -o OUT or --in-place");
    }
    // The initializer is positional: output, in place, quiet must stay in the order TrimOptions
    // declares them.
    return runTrim(images[0], TrimOptions{a.output, a.inPlace, a.quiet}, std::cout, std::cerr);
}

int runLsCommand(const ImageCommand&, const std::vector<std::string>& images, const CommandArgs& a) {
    // Everything after the image is passed on as a list, empty for a plain "ls IMAGE"; the row's
    // limit of two operands keeps it to one entry at most.
    return runLs(images[0], {images.begin() + 1, images.end()}, a.json, std::cout, std::cerr);
}

int runExtractCommand(const ImageCommand& c, const std::vector<std::string>& images, const CommandArgs& a) {
    // Needed before the dereference below, as the parser does not require any option to be
    // present.
    if (!a.output) {
        return usageError(c.name, "extract needs -o DIR");
    }
    // The operands after the image name what to copy; when there are none the list is empty, which
    // stands for every file.
    return runExtract(images[0], ExtractOptions{{images.begin() + 1, images.end()}, *a.output, a.quiet},
                      std::cout, std::cerr);
}

int runMountCommand(const ImageCommand&, const std::vector<std::string>& operands, const CommandArgs& a) {
    // The row asks for exactly two operands, the image and then the directory, so both indexes
    // exist.
    return runMount(operands[0], operands[1], a.foreground, std::cout, std::cerr);
}

// The order matters beyond --help: kSortOptions copies rows 0, 2, 3, 5 and 6 of this array by
// index. A row inserted or moved before --verbose shifts them, and sort would then take the wrong
// options without a compile error, so those indexes have to be changed along with it.
const Row kCheckOptions[] = {
    {"--dat", "", "FILE|DIR",
     "a Logiqx XML DAT file, or a directory of them (*.dat, *.xml): name\nthe entry each image matches; may "
     "be given several times",
     [](CommandArgs& a, std::string_view n, std::string v) {
         // An empty value is refused rather than stored, since runCheckCommand and runSortCommand
         // tell whether a DAT was given only by the list being non-empty.
         if (v.empty()) {
             throw cli::BadOption("option " + std::string(n) + " needs a non-empty value");
         }
         // Appends where the other valued options are set once, so that repeated --dat options add
         // up in the order given.
         a.dats.push_back(std::move(v));
     }},
    {"--fixdat", "", "OUT", "write the DAT entries no image matched to OUT, a new file",
     [](CommandArgs& a, std::string_view n, std::string v) { cli::setOnce(a.fixdat, n, std::move(v)); }},
    {"--jobs", "", "N",
     "check N images at once (1 to 64; by default half the processors\nit may run on, at least 1)",
     [](CommandArgs& a, std::string_view n, std::string v) {
         // A plain number has no unset state, so 0 serves as one; this works because jobsValue
         // cannot return 0.
         if (a.jobs != 0) {
             throw cli::BadOption("option " + std::string(n) + " given twice");
         }
         a.jobs = jobsValue(n, v);
     }},
    {"--cache", "", "FILE",
     "keep verdicts in FILE (SQLite) and take them from it for images\nwhose files are unchanged",
     [](CommandArgs& a, std::string_view n, std::string v) { cli::setOnce(a.cache, n, std::move(v)); }},
    {"--forms", "", "all",
     "compute every form of each image (trimmed, full, certificate\nblanked, key area removed), not only "
     "those of a DAT entry's size",
     [](CommandArgs& a, std::string_view n, std::string v) {
         // Checked before it is stored, so that a stored value is known to be "all".
         if (v != "all") {
             throw cli::BadOption("option " + std::string(n) + " takes 'all'");
         }
         cli::setOnce(a.forms, n, std::move(v));
     }},
    {"--jsonl", "", "", "print a line of JSON per image as it is done, then one of the summary",
     [](CommandArgs& a, std::string_view, std::string) { a.jsonl = true; }},
    {"--csv", "", "", "print a CSV row per image (RFC 4180) after a header row",
     [](CommandArgs& a, std::string_view, std::string) { a.csv = true; }},
    {"--verbose", "", "", "print every image's checks, digests and DAT entry, not a line each",
     [](CommandArgs& a, std::string_view, std::string) { a.verbose = true; }},
};

// Shares rows with check so that both commands read and describe those options alike. The rows are
// copied, so kCheckOptions has to stay defined above this array.
const Row kSortOptions[] = {
    kCheckOptions[0], // --dat
    {"-o", "--output", "OUT", "sort into OUT/DAT/ROM (OUT is created when missing)",
     [](CommandArgs& a, std::string_view n, std::string v) { cli::setOnce(a.output, n, std::move(v)); }},
    {"--move", "", "",
     "remove each source once its outputs are written, synced and checked\n(a rename where "
     "the output is the source's own file)",
     [](CommandArgs& a, std::string_view, std::string) { a.move = true; }},
    {"--link", "", "", "make a hard link where the output is the source's own file, else copy",
     [](CommandArgs& a, std::string_view, std::string) { a.link = true; }},
    {"--form", "", "dat|as-is",
     "write the form the entry lists (dat, the default: padded, trimmed,\ncertificate blanked, key area "
     "kept or removed as it matched) or the\nimage's bytes as they are (as-is); parts are joined either way",
     [](CommandArgs& a, std::string_view n, std::string v) {
         // Any other spelling is refused here, because runSortCommand tests only for "as-is" and
         // would take the rest as "dat".
         if (v != "dat" && v != "as-is") {
             throw cli::BadOption("option " + std::string(n) + " takes 'dat' or 'as-is'");
         }
         cli::setOnce(a.form, n, std::move(v));
     }},
    {"--dry-run", "", "", "print what would be done (from, to, mode, form, bytes); write nothing",
     [](CommandArgs& a, std::string_view, std::string) { a.dryRun = true; }},
    kCheckOptions[2], // --jobs
    kCheckOptions[3], // --cache
    kCheckOptions[5], // --jsonl
    kCheckOptions[6], // --csv
};

// Each row is optional to the parser; that one of the two is needed, and not both, is checked in
// runTrimCommand.
const Row kTrimOptions[] = {
    {"-o", "--output", "OUT", "write the trimmed image to OUT, a new file",
     [](CommandArgs& a, std::string_view n, std::string v) { cli::setOnce(a.output, n, std::move(v)); }},
    {"--in-place", "", "", "truncate IMAGE itself",
     [](CommandArgs& a, std::string_view, std::string) { a.inPlace = true; }},
};

// The parser accepts a command line without -o; runExtractCommand is what insists on it.
const Row kExtractOptions[] = {
    {"-o", "--output", "DIR", "write each file as DIR/PARTITION/FILE (DIR is created when missing)",
     [](CommandArgs& a, std::string_view n, std::string v) { cli::setOnce(a.output, n, std::move(v)); }},
};

// Without the flag, foreground stays false and the mount runs in the background.
const Row kMountOptions[] = {
    {"--foreground", "", "", "stay in the foreground (standard error shows failed reads)",
     [](CommandArgs& a, std::string_view, std::string) { a.foreground = true; }},
};

// The largest size_t, so that a count of operands cannot exceed it and the upper bound in
// runCommand needs no special case.
constexpr size_t kAny = size_t(-1);

// One row per command, filled by position in the order of ImageCommand's fields. The order of the
// rows is also the order of imageCommandDocs. A new command needs a row here and a run function
// above; lookup, parsing, help and the operand count then follow from the row. The minimum in its
// operand counts must cover each index its run function uses without a test.
const ImageCommand kCommands[] = {
    {"info",
     "info IMAGE [--json] [--quiet]",
     "Shows a card image's header, size, certificate, partitions and files. IMAGE may be\n"
     "ARCHIVE/MEMBER, an image inside a zip or 7z archive (read as check reads it).\n"
     "Exit status: 0 shown, 1 not a card image, 2 the image could not be read, or bad arguments.",
     {},
     "print one JSON document",
     {1, 1, "info takes one IMAGE"},
     runInfoCommand},
    {"check",
     "check PATH... [--dat FILE|DIR]... [--jobs N] [--cache FILE] [--fixdat OUT] [--forms all] "
     "[--json | --jsonl | --csv] [--verbose] [--quiet]",
     "Verifies card images (a PATH is an image, or a directory walked for the images in it): the\n"
     "header, the root and partition headers and every file's hashed region against the card's own\n"
     "hashes; gives each image a verdict (have, bad, unknown, unreadable; without a DAT ok, bad,\n"
     "unreadable), CRC32, MD5, SHA-1 and SHA-256 of it and of its other forms (trimmed, full,\n"
     "certificate blanked, key area removed) that a DAT entry's size asks for, the entries matched\n"
     "and their forms, in the order found whatever the jobs: a line per image when there are several\n"
     "(--verbose: every detail), then a summary (text and --jsonl) naming the files skipped and, per\n"
     "DAT, the entries it has and misses, the bad and unknown images and the duplicates.\n"
     "A zip or 7z archive (told by its bytes) is read as a directory is, its images named\n"
     "ARCHIVE/MEMBER, and such a PATH names one: each is read once, decompressed, its parts joined,\n"
     "and the archive's CRC32 of each member is the check 'archive'. A member stating more than\n"
     "64 GiB (68719476736 bytes; its parts together too), giving more or fewer bytes than it states,\n"
     "encrypted or of an unsupported method is unreadable; an archive of more than 65536 members or\n"
     "16 MiB of member names is not read. The cache keeps verdicts by the archive and the member.\n"
     "Exit status: 0 every image have (ok without a DAT), 1 one bad or unknown (a check failed, no\n"
     "entry matched or it changed while it was checked), 2 a PATH, an image or a DAT could not be\n"
     "read, the fixdat could not be written, or bad arguments; 128 + N: signal N stopped it (the\n"
     "images checked until then are reported).",
     kCheckOptions,
     "print one JSON document (a list of them for several images; no summary)",
     {1, kAny, "check needs at least one PATH"},
     runCheckCommand},
    {"sort",
     "sort PATH... --dat FILE|DIR... -o OUT [--move | --link] [--form dat | --form as-is] [--dry-run] "
     "[--jobs N] [--cache FILE] [--json | --jsonl | --csv] [--quiet]",
     "Checks card images as check does, then puts every image whose verdict is have under the name\n"
     "its DAT gives it, OUT/DAT/ROM (DAT the DAT's name, ROM the entry's rom name; a name that is not\n"
     "a plain file name is refused), in the form the entry lists, its parts joined. Each output is\n"
     "written under a temporary name, synced, its digests computed as written and compared with the\n"
     "entry's, and only then named; nothing is overwritten, no link in OUT is followed. A file with\n"
     "the entry's digests already there is sorted already; another file there is left alone. Bad,\n"
     "unknown, unreadable images and duplicates are left where they are and listed. A dump of two\n"
     "DATs is written once per DAT. A line per action, then a summary.\n"
     "Exit status: 0 every have image is in OUT, 1 an output's digests differed from its entry's or\n"
     "a name was refused, 2 something could not be read or written, another file stands at an\n"
     "output's name, or bad arguments; 128 + N: signal N stopped it (the output being written is\n"
     "removed; every source is complete where it was or in OUT).",
     kSortOptions,
     "print one JSON document of the images and the summary",
     {1, kAny, "sort needs at least one PATH"},
     runSortCommand},
    {"trim",
     "trim IMAGE (-o OUT | --in-place) [--quiet]",
     "Cuts a card image at its valid data end, only when it is complete, its card checks pass and\n"
     "every byte past the end is 0xFF; otherwise exits with 1 and writes nothing.\n"
     "Exit status: 0 trimmed (or trimmed already), 1 not trimmed (the reason is shown),\n"
     "2 the image could not be read, OUT could not be written or would be read as a part of the\n"
     "image, or bad arguments; 128 + N: signal N stopped it (OUT is there only if complete).",
     kTrimOptions,
     "",
     {1, 1, "trim takes one IMAGE"},
     runTrimCommand},
    {"ls",
     "ls IMAGE [PARTITION[/FILE]] [--json] [--quiet]",
     "Lists a card image's partitions and files: each file's size, its offset in the image file,\n"
     "its hashed region's size and whether that region checks (only the regions listed are read;\n"
     "of ARCHIVE/MEMBER, an image inside a zip or 7z archive, the member is read once, whole).\n"
     "Exit status: 0 listed and every check passed, 1 a check failed or not a card image,\n"
     "2 the image could not be read, no such PARTITION or FILE, or bad arguments.",
     {},
     "print one JSON document",
     {1, 2, "ls takes one IMAGE and at most one PARTITION[/FILE]"},
     runLsCommand},
    {"extract",
     "extract IMAGE [PARTITION[/FILE]]... -o DIR [--quiet]",
     "Copies the files named (every file by default) out of a card image as DIR/PARTITION/FILE,\n"
     "checking each file's hashed region as it is copied. A name that is not a plain file name is\n"
     "refused; nothing is written outside DIR, and an existing file is left alone (unless identical).\n"
     "Each file appears only complete; a signal removes the one being written.\n"
     "Exit status: 0 all written and checked, 1 a check failed (the file is still written) or a\n"
     "name was refused, 2 the image could not be read, a file could not be written or differs from\n"
     "the one in DIR, no such PARTITION or FILE, or bad arguments; 128 + N: signal N stopped it.",
     kExtractOptions,
     "",
     {1, kAny, "extract needs an IMAGE"},
     runExtractCommand},
    {"mount",
     "mount IMAGE DIR [--foreground] [--quiet]",
     "Mounts a card image read-only on the empty directory DIR (FUSE): PARTITION/FILE for every\n"
     "file, and image/ with the image in each of its forms (as is, trimmed, full, certificate\n"
     "blanked, key area removed), their bytes computed on read. Runs in the background until DIR\n"
     "is unmounted (fusermount3 -u DIR) or it gets SIGINT, SIGTERM or SIGHUP.\n"
     "Exit status: 0 mounted (then unmounted), 1 not a card image or FUSE cannot mount here,\n"
     "2 the image or DIR could not be used (DIR not empty), or bad arguments.",
     kMountOptions,
     "",
     {2, 2, "mount takes IMAGE and DIR"},
     runMountCommand},
};

// Kept apart from the summaries because it holds for the image operand of the commands in general:
// --help prints it after each summary, and imageNote hands it out once for all.
constexpr const char* kImageNote =
    "An IMAGE game.xci with game.xci1, game.xci2, ... beside it (a FAT32 dump), name.xc0 with name.xc1,\n"
    "..., or a directory holding the parts 00, 01, ... is read as their concatenation, up to the first\n"
    "missing number. Every part but the last holds as many bytes as the first; a part after a shorter one\n"
    "(or one longer than the first) is left over from another dump: named, not read. A later part given\n"
    "(game.xci1) stands for its image.\n";

/// A command's options in --help's order: its own, then --json (when it has it), --quiet and --help,
/// which every image command reads alike.
std::vector<Row> optionRows(const ImageCommand& c) {
    // Works on a copy, so the shared rows can be appended without touching the command's own
    // array. For info, which has no rows of its own, the result is --json, --quiet and --help; for
    // trim it is its two rows, then --quiet and --help.
    std::vector<Row> rows(c.options.begin(), c.options.end());
    if (!c.json.empty()) {
        // The description comes from the command, since the document printed differs between them,
        // while the setter is the same for each.
        rows.push_back(
            {"--json", "", "", c.json, [](CommandArgs& a, std::string_view, std::string) { a.json = true; }});
    }
    rows.push_back({"--quiet", "", "", "show no progress",
                    [](CommandArgs& a, std::string_view, std::string) { a.quiet = true; }});
    rows.push_back({"--help", "-h", "", "show this help",
                    [](CommandArgs& a, std::string_view, std::string) { a.help = true; }});
    return rows;
}

/// Reads the command's arguments, then shows its help or checks its operands and runs it.
int runCommand(const ImageCommand& c, std::span<const std::string> args) {
    // Kept for the whole call, as the help text below is made from the very rows the parser used.
    const std::vector<Row> rows = optionRows(c);
    CommandArgs a;
    std::vector<std::string> images;
    std::string err;
    // Options go into a and the remaining arguments into images; on failure err holds the reason,
    // and nothing has been run yet.
    if (!cli::parseOptionRows<CommandArgs>(rows, args, a, &images, err)) {
        return usageError(c.name, err);
    }
    // Comes before the operand count, so that "carddump check --help" works without a PATH. It
    // also goes before the command's own tests, so "sort --help" does not ask for --dat.
    if (a.help) {
        std::cout << "Usage: carddump " << c.usage << "\n"
                  << c.summary << "\n"
                  << kImageNote << "\nOptions:\n"
                  << cli::optionList<CommandArgs>(rows);
        return 0;
    }
    // The only place operands are counted, and it must stay ahead of run. For mount with {2, 2},
    // one operand falls below the minimum and three exceed the maximum; both get the same message.
    if (images.size() < c.operands.min || images.size() > c.operands.max) {
        return usageError(c.name, c.operands.wrongCount);
    }
    // Only a DigestError is turned into a message and a status here; another exception passes
    // through to the caller.
    try {
        return c.run(c, images, a);
    } catch (const hzn::format::DigestError& e) {
        // libcrypto could not compute a digest (it could not allocate one): the command stops and says so.
        say(std::cerr) << c.name << ": " << e.what();
        return exit_status::kCannotReadOrWrite;
    }
}

} // namespace

std::vector<ImageCommandDoc> imageCommandDocs() {
    std::vector<ImageCommandDoc> docs;
    for (const ImageCommand& c : kCommands) {
        // Goes through optionRows rather than c.options, so that the shared options are documented
        // too.
        docs.push_back({c.name, c.usage, c.summary, cli::optionDocs<CommandArgs>(optionRows(c))});
    }
    return docs;
}

std::string_view imageNote() {
    // The view points at a string literal, so it stays valid for the whole run of the program.
    return kImageNote;
}

// An empty result means that the arguments name no image command, which is different from any exit
// status: the caller can go on to look for another command. A value means the command was dealt
// with here, even if it failed with a usage error.
std::optional<int> runImageCommand(std::span<const std::string> args) {
    if (args.empty()) {
        return std::nullopt;
    }
    for (const ImageCommand& c : kCommands) {
        // The name has to match in full; "che" does not find check.
        if (args[0] == c.name) {
            // Drops the command's name, so that it is not taken for the first operand: "check a b"
            // passes on "a" and "b".
            return runCommand(c, args.subspan(1));
        }
    }
    return std::nullopt;
}

} // namespace cardimages
