#include "host/imagetool/image_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <vector>

#include "host/imagetool/image_check.h"
#include "host/imagetool/image_info.h"
#include "host/imagetool/image_trim.h"

namespace hzn::host::imagetool {

namespace {

constexpr int kUsage = 2;

bool isImageCommand(const std::string& word) {
    return word == "info" || word == "check" || word == "trim";
}

} // namespace

std::optional<int> runImageCommand(std::span<const std::string> args) {
    if (args.empty() || !isImageCommand(args[0])) {
        return std::nullopt;
    }
    CLI::App app("Card image commands", "carddump");
    app.require_subcommand(1);

    std::string infoImage;
    bool infoJson = false, infoQuiet = false;
    CLI::App* info =
        app.add_subcommand("info", "Show a card image's header, size, certificate and partitions");
    info->add_option("IMAGE", infoImage, "card image (game.xci; game.xci1, game.xci2, ... are read after it)")
        ->required();
    info->add_flag("--json", infoJson, "print one JSON document");
    info->add_flag("--quiet", infoQuiet, "show no progress");

    std::vector<std::string> checkImages;
    CheckOptions checkOpts;
    std::string dat;
    CLI::App* check = app.add_subcommand(
        "check", "Verify card images: the card's own hashes, CRC32/MD5/SHA-1/SHA-256, a DAT file's entry");
    check->add_option("IMAGE", checkImages, "card images, checked one after another")->required();
    CLI::Option* datOpt = check->add_option("--dat", dat, "Logiqx XML DAT file to find the images in");
    check->add_flag("--json", checkOpts.json, "print one JSON document (a list with several images)");
    check->add_flag("--quiet", checkOpts.quiet, "show no progress");

    std::string trimImage;
    TrimOptions trimOpts;
    std::string trimOut;
    CLI::App* trim = app.add_subcommand(
        "trim",
        "Cut a card image at its valid data end, when everything past it is 0xFF and its hashes check");
    trim->add_option("IMAGE", trimImage, "card image")->required();
    CLI::Option* outOpt =
        trim->add_option("-o,--output", trimOut, "write the trimmed image to this new file");
    CLI::Option* inPlaceOpt = trim->add_flag("--in-place", trimOpts.inPlace, "truncate the image itself");
    trim->add_flag("--quiet", trimOpts.quiet, "show no progress");
    outOpt->excludes(inPlaceOpt);
    inPlaceOpt->excludes(outOpt);

    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
        app.parse(rev);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) { // --help
            std::cout << (info->parsed()    ? info
                          : check->parsed() ? check
                          : trim->parsed()  ? trim
                                            : &app)
                             ->help();
            return 0;
        }
        std::cerr << "carddump: " << e.what() << "\nTry 'carddump " << args[0]
                  << " --help' for more information.\n";
        return kUsage;
    }
    if (trim->parsed() && !outOpt->count() && !inPlaceOpt->count()) {
        std::cerr << "carddump: trim needs -o OUT or --in-place\nTry 'carddump trim --help' for more "
                     "information.\n";
        return kUsage;
    }
    if (info->parsed()) {
        return runInfo(infoImage, infoJson, infoQuiet, std::cout, std::cerr);
    }
    if (check->parsed()) {
        if (datOpt->count()) {
            checkOpts.dat = dat;
        }
        return runCheck(checkImages, checkOpts, std::cout, std::cerr);
    }
    if (outOpt->count()) {
        trimOpts.output = trimOut;
    }
    return runTrim(trimImage, trimOpts, std::cout, std::cerr);
}

} // namespace hzn::host::imagetool
