#include "images/commands/image_info.h"

#include <cstdio>

#include "images/card/card_checks.h"
#include "images/output/image_report.h"
#include "images/reading/image_source.h"
#include "images/output/progress.h"

namespace cardimages {

namespace {

// The lines of one partition: what it is and a table of its files.
std::string partitionText(const std::string& title, const PartitionInfo& p) {
    std::string t = "  " + title + std::to_string(p.size) + " bytes, " + std::to_string(p.files.size()) +
                    (p.files.size() == 1 ? " file" : " files") +
                    (p.problem.empty() ? "" : "; " + cli::printable(p.problem)) + "\n";
    if (!p.files.empty()) {
        size_t width = 4;
        for (const FileInfo& f : p.files) {
            width = std::max(width, cli::printable(f.name).size());
        }
        t += "    " + column("name", width + 2) + column("size", 14) + "hashed\n";
        for (const FileInfo& f : p.files) {
            t += "    " + column(cli::printable(f.name), width + 2) + column(std::to_string(f.size), 14) +
                 std::to_string(f.hashedSize) + "\n";
        }
    }
    return t;
}

nlohmann::ordered_json partitionJson(const PartitionInfo& p) {
    nlohmann::ordered_json pj = {{"name", p.name}, {"offset", p.offset}, {"size", p.size}};
    if (!p.problem.empty()) {
        pj["problem"] = p.problem;
    }
    pj["files"] = nlohmann::ordered_json::array();
    for (const FileInfo& f : p.files) {
        pj["files"].push_back({{"name", f.name}, {"size", f.size}, {"hashed_size", f.hashedSize}});
    }
    return pj;
}

} // namespace

int runInfo(const std::string& path, bool json, bool quiet, std::ostream& out, std::ostream& err) {
    ImageSource src;
    CardAnalysis a;
    std::string why;
    if (!src.open(path, why) || !analyzeImage(src, a, why)) {
        const std::string& readError = src.file().readError();
        err << unreadableLine(path, why) << (readError.empty() ? "" : " (" + cli::printable(readError) + ")")
            << "\n";
        return 2;
    }
    if (!src.file().readError().empty()) {
        err << unreadableLine(path, src.file().readError()) << "\n";
        return 2;
    }
    warnLeftOver(path, src.file(), err);
    const bool partitionImage = a.kind == ImageKind::Partition;
    if (partitionImage ? !a.partitions.front().problem.empty() : !a.header) {
        err << "carddump: " << cli::printable(path)
            << ": not a card image: " << cli::printable(a.checks.front().detail) << "\n";
        return 1;
    }
    hzn::format::ByteSource& card = src.card();
    std::optional<bool> paddingBlank;
    if (a.header && a.state == SizeState::Untrimmed) {
        Progress progress("reading the padding of " + cli::printable(path), card.size() - a.dataEnd,
                          Progress::wanted(quiet));
        paddingBlank = paddingIsBlank(card, a.dataEnd, [&](std::uint64_t n) { progress.advance(n); });
        if (!paddingBlank) {
            err << "carddump: " << cli::printable(path) << ": cannot be read past the valid data end ("
                << cli::printable(src.file().readError()) << ")\n";
            return 2;
        }
    }

    if (json) {
        nlohmann::ordered_json j = imageJson(path, src.parts(), a);
        if (paddingBlank) {
            j["padding_blank"] = *paddingBlank;
        }
        if (a.header) {
            const hzn::format::CardHeader& h = *a.header;
            const hzn::format::CardSizeCode* code = hzn::format::findCardSizeCode(h.cardSize);
            j["header"] = {
                {"card_size_code", h.cardSize},
                {"capacity", code ? nlohmann::ordered_json(code->capacity) : nlohmann::ordered_json()},
                {"secure_area_start", h.secureAreaOffset()},
                {"valid_data_end", a.dataEnd},
                {"package_id", hzn::format::hexString(h.packageId)},
                {"root_offset", h.rootOffset},
                {"root_size", h.rootSize},
                {"version", h.version},
                {"flags", h.flags}};
        }
        j["partitions"] = nlohmann::ordered_json::array();
        for (const PartitionInfo& p : a.partitions) {
            j["partitions"].push_back(partitionJson(p));
        }
        out << cli::jsonText(j);
        return 0;
    }

    std::string t = cli::printable(path) + "\n";
    if (a.header) {
        const hzn::format::CardHeader& h = *a.header;
        const hzn::format::CardSizeCode* code = hzn::format::findCardSizeCode(h.cardSize);
        t += "  card size: " + hzn::format::hexString(h.cardSize) +
             (code ? std::string(" (") + code->name + ", " + std::to_string(code->capacity) + " bytes)"
                   : " (unknown)") +
             "\n";
        t += "  secure area start: " + hzn::format::hexString(h.secureAreaOffset()) + "\n";
        t += "  valid data end: " + hzn::format::hexString(a.dataEnd) + " (" + std::to_string(a.dataEnd) +
             " bytes)\n";
        t += "  package id: " + hzn::format::hexString(h.packageId) + "\n";
        t += "  root header: offset " + hzn::format::hexString(h.rootOffset) + ", size " +
             hzn::format::hexString(h.rootSize) + "\n";
        t += "  header version: " + std::to_string(h.version) +
             ", flags: " + hzn::format::hexString(h.flags) + "\n";
    }
    t += imageText(src.parts(), a);
    if (a.header && a.state == SizeState::Untrimmed) {
        t += "  past the valid data end: " + std::to_string(card.size() - a.dataEnd) + " bytes, " +
             (*paddingBlank ? "all 0xFF" : "not all 0xFF") + "\n";
    } else if (a.header && a.state == SizeState::Incomplete) {
        const std::string gap = src.file().gapAfterLastPart();
        t += "  missing: " + std::to_string(a.dataEnd - card.size()) + " bytes" +
             (gap.empty() ? "" : " (" + cli::printable(gap) + ")") + "\n";
    }
    for (const PartitionInfo& p : a.partitions) {
        t += partitionText(partitionImage ? "partition: "
                                          : "partition " + cli::printable(p.name) + ": offset " +
                                                hzn::format::hexString(p.offset) + ", ",
                           p);
    }
    out << t;
    return 0;
}

} // namespace cardimages
