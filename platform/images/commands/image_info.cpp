/*
 * Describes a card image as text or JSON: its header, its parts, its partitions and the files in
 * them. runInfo tells an image inside an archive from one on disk and sends the first to
 * archivedInfo, which must get everything from a single forward pass. Both ways end in report,
 * which only formats what it is given. For an untrimmed card they first read the bytes after the
 * valid data, so that report can say whether these are all 0xFF.
 */
#include "images/commands/image_info.h"

#include <algorithm>
#include <cstdio>

#include "images/card/card_checks.h"
#include "images/card/stream_verify.h"
#include "images/reading/archive_finder.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/card/image_contents.h"
#include "images/output/messages.h"
#include "images/output/progress.h"

namespace cardimages {

namespace {

// The lines of one partition: what it is and a table of its files.
std::string partitionText(const std::string& title, const PartitionInfo& p) {
    // The title carries everything before the size, so the caller decides whether the name and
    // offset appear. One file reads "1 file", any other number "files".
    std::string t = "  " + title + std::to_string(p.size) + " bytes, " + std::to_string(p.files.size()) +
                    (p.files.size() == 1 ? " file" : " files") +
                    (p.problem.empty() ? "" : "; " + cli::printable(p.problem)) + "\n";
    if (!p.files.empty()) {
        // Starts at 4, the length of the heading "name". Widths are measured on the printable
        // form, which is what gets printed and may differ in length from the raw name. A longest
        // name of 11 characters gives a column of 13.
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

// Names go in as they are, without cli::printable, since JSON has its own escaping. The "problem"
// key is there only when there is one.
nlohmann::ordered_json partitionJson(const PartitionInfo& p) {
    nlohmann::ordered_json pj = {{"name", p.name}, {"offset", p.offset}, {"size", p.size}};
    if (!p.problem.empty()) {
        pj["problem"] = p.problem;
    }
    // Set to an array explicitly, so a partition without files gives [] and not null.
    pj["files"] = nlohmann::ordered_json::array();
    for (const FileInfo& f : p.files) {
        pj["files"].push_back({{"name", f.name}, {"size", f.size}, {"hashed_size", f.hashedSize}});
    }
    return pj;
}

/// What info says of an image whose parts are `parts`, read as `a`, whose card holds `cardSize` bytes;
/// `paddingBlank` says whether the bytes past the valid data end are all 0xFF (untrimmed), `gap` which part
/// is missing (incomplete).
int report(const std::string& path, const std::vector<ImagePart>& parts, const CardAnalysis& a,
           std::uint64_t cardSize, std::optional<bool> paddingBlank, const std::string& gap, bool json,
           std::ostream& out) {
    // Such an image is itself the partition, so the text below leaves out the name and offset in
    // its title.
    const bool partitionImage = a.kind == ImageKind::Partition;
    if (json) {
        nlohmann::ordered_json j = imageJson(path, parts, a);
        // The key appears only when the padding was actually read; its absence does not mean
        // false.
        if (paddingBlank) {
            j["padding_blank"] = *paddingBlank;
        }
        if (a.header) {
            const hzn::format::CardHeader& h = *a.header;
            // Null when the size code is not known. The capacity then becomes null in JSON, and
            // the text form says "(unknown)".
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
        return exit_status::kPassed;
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
    t += imageText(parts, a);
    // The callers must have set paddingBlank for an untrimmed card with a header, because it is
    // dereferenced here without a test. A card of 1000 bytes whose valid data end at 600 reports
    // 400 bytes.
    if (a.header && a.state == SizeState::Untrimmed) {
        t += "  past the valid data end: " + std::to_string(cardSize - a.dataEnd) + " bytes, " +
             (*paddingBlank ? "all 0xFF" : "not all 0xFF") + "\n";
    } else if (a.header && a.state == SizeState::Incomplete) {
        // An incomplete card ends before its valid data do, so the subtraction is the other way
        // round: data to 1000 on a card of 600 bytes gives 400 missing.
        t += "  missing: " + std::to_string(a.dataEnd - cardSize) + " bytes" +
             (gap.empty() ? "" : " (" + cli::printable(gap) + ")") + "\n";
    }
    for (const PartitionInfo& p : a.partitions) {
        t += partitionText(partitionImage ? "partition: "
                                          : "partition " + cli::printable(p.name) + ": offset " +
                                                hzn::format::hexString(p.offset) + ", ",
                           p);
    }
    out << t;
    // Describing an image counts as success whatever its analysis found; images that cannot be
    // described are turned away by the callers.
    return exit_status::kPassed;
}

/// A stream that counts the bytes taken from it.
class CountedStream : public ByteStream {
  public:
    // Keeps a reference only, so the wrapped stream must outlive this one.
    explicit CountedStream(ByteStream& in) : in_(in) {}
    std::uint64_t size() const override { return in_.size(); }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override {
        const std::optional<size_t> n = in_.read(dst);
        // A failed read has no value and adds nothing, so the count stays at the number of bytes
        // really delivered.
        read_ += n.value_or(0);
        return n;
    }
    const std::string& error() const override { return in_.error(); }
    // Also the position in the wrapped stream, provided every read goes through this object.
    std::uint64_t count() const { return read_; }

  private:
    ByteStream& in_;
    std::uint64_t read_ = 0;
};

/// info of an image inside an archive: its headers from the start of one pass over the members, and for
/// an untrimmed card the rest of the pass, to tell whether the padding is all 0xFF.
int archivedInfo(const ArchivedImage& img, bool json, bool quiet, std::ostream& out, std::ostream& err) {
    // The analysis reads through the counter, not from member directly, so that in.count() later
    // tells where it stopped.
    MemberStream member(img);
    CountedStream in(member);
    StreamForm form;
    CardAnalysis a;
    std::string why;
    if (!analyzeStream(in, form, a, why)) {
        say(err) << unreadableText(img.path, why);
        return exit_status::kCannotReadOrWrite;
    }
    // Only the first partition is looked at, as the image is that one partition. Its problem means
    // the input could not be understood as an image, so nothing is printed to out.
    if (a.kind == ImageKind::Partition && !a.partitions.front().problem.empty()) {
        say(err) << img.path << ": not a card image: " << a.checks.front().detail;
        return exit_status::kCheckFailed;
    }
    // The min keeps the unsigned subtraction from wrapping. With a key area of 4096, a member of
    // 5000 bytes gives a card of 904, and one of 3000 bytes gives 0.
    const std::uint64_t cardSize = member.size() - std::min(member.size(), form.keyArea);
    std::optional<bool> paddingBlank;
    if (a.header && a.state == SizeState::Untrimmed) {
        // dataEnd counts from the start of the card but the stream starts with the key area, so
        // this is where the padding begins in stream positions.
        const std::uint64_t from = form.keyArea + a.dataEnd;
        // The bytes the analysis has already taken are left out of the total, since the loop
        // reports only what it reads itself.
        Progress progress("reading the padding of " + cli::printable(img.path), member.size() - in.count(),
                          Progress::wanted(quiet));
        std::vector<std::uint8_t> buf(1 << 20);
        bool blank = true;
        for (;;) {
            // Taken before the read, so it is the stream position of buf[0].
            const std::uint64_t at = in.count();
            const std::optional<size_t> n = in.read(buf);
            if (!n) {
                say(err) << unreadableText(img.path, in.error());
                return exit_status::kCannotReadOrWrite;
            }
            if (*n == 0) {
                break;
            }
            progress.advance(*n);
            // Leaves out valid data at the front of a piece. With from at 5000, at 4096 and 2000
            // bytes read, 904 are skipped and 1096 tested. A piece wholly before from is skipped
            // entirely, and the empty range leaves blank as it was.
            const size_t skip = at >= from ? 0 : size_t(std::min<std::uint64_t>(from - at, *n));
            // Once false, blank stays false and no more bytes are compared, but the pass still
            // runs to the end, so a later read error is still reported.
            blank = blank && std::all_of(buf.begin() + std::ptrdiff_t(skip), buf.begin() + std::ptrdiff_t(*n),
                                         [](std::uint8_t b) { return b == 0xFF; });
        }
        paddingBlank = blank;
    }
    // Builds the same part list that an image on disk has, each path being the archive's path
    // followed by the member's name.
    std::vector<ImagePart> parts;
    for (const MemberRef& p : img.parts) {
        parts.push_back({img.archive + "/" + p.name, p.size});
    }
    return report(img.path, parts, a, cardSize, paddingBlank, "", json, out);
}

} // namespace

int runInfo(const std::string& path, bool json, bool quiet, std::ostream& out, std::ostream& err) {
    ArchivedImage member;
    std::string why;
    // Three ways on: Failed ends with its reason, Listed means the path names an image in an
    // archive, and any other result goes on to open the path as an image on disk.
    const ListResult r = givenMember(path, member, why);
    if (r == ListResult::Failed) {
        say(err) << why;
        return exit_status::kCannotReadOrWrite;
    }
    if (r == ListResult::Listed) {
        return archivedInfo(member, json, quiet, out, err);
    }
    ImageContents src;
    if (const int s = src.open(path, err)) {
        return s;
    }
    const CardAnalysis& a = src.analysis();
    const bool partitionImage = a.kind == ImageKind::Partition;
    // The same refusal as for an archived image, with the same exit status.
    if (partitionImage && !a.partitions.front().problem.empty()) {
        say(err) << path << ": not a card image: " << a.checks.front().detail;
        return exit_status::kCheckFailed;
    }
    hzn::format::ByteSource& card = src.card();
    std::optional<bool> paddingBlank;
    if (a.header && a.state == SizeState::Untrimmed) {
        // Here the card can be read from any offset, so only the bytes from dataEnd on are read
        // and the total is just the padding. Both numbers count from the start of the card, so no
        // key area is added.
        Progress progress("reading the padding of " + cli::printable(path), card.size() - a.dataEnd,
                          Progress::wanted(quiet));
        paddingBlank = paddingIsBlank(card, a.dataEnd, [&](std::uint64_t n) { progress.advance(n); });
        // No value means the read failed, which is different from padding that is not blank.
        // Returning here also keeps the promise report relies on: an untrimmed card arrives with
        // paddingBlank set.
        if (!paddingBlank) {
            say(err) << path << ": cannot be read past the valid data end (" << src.file().readError() << ")";
            return exit_status::kCannotReadOrWrite;
        }
    }
    // The gap is asked for only when the card is incomplete; otherwise report gets an empty
    // string.
    return report(path, src.file().parts(), a, card.size(), paddingBlank,
                  a.header && a.state == SizeState::Incomplete ? src.file().gapAfterLastPart() : "", json,
                  out);
}

} // namespace cardimages
