#include "images/card/stream_verify.h"

#include <algorithm>

#include "cardformat/card_layout.h"
#include "images/card/stream_analysis.h"
#include "images/card/verify_pass.h"

namespace cardimages {

namespace {

using hzn::format::hexString;

/// The first bytes, kept before anything else is read: enough to tell the form, and the certificate behind
/// a key area, which the forms to compute depend on.
constexpr std::uint64_t kHeadSize =
    hzn::format::kKeyAreaSize + hzn::format::kCertOffset + hzn::format::kCertSize;

/// The stream's bytes in order, every chunk told to the watch.
class StreamReader {
  public:
    StreamReader(ByteStream& in, const std::function<bool(std::uint64_t)>& watch) : in_(in), watch_(watch) {}

    /// Fills `dst` with the next bytes; false and why when the stream fails or ends short, or the watch
    /// stops the read.
    bool fill(std::span<std::uint8_t> dst) {
        while (!dst.empty()) {
            const std::optional<size_t> n = in_.read(dst);
            if (!n || *n > dst.size()) {
                err_ = "read error at offset " + std::to_string(pos_) + ": " +
                       (n ? "the stream gave more bytes than asked for" : in_.error());
                return false;
            }
            if (*n == 0) {
                err_ = "read error at offset " + std::to_string(pos_) + ": the stream ends before its " +
                       std::to_string(in_.size()) + " bytes";
                return false;
            }
            pos_ += *n;
            dst = dst.subspan(*n);
            if (watch_ && !watch_(*n)) {
                stopped_ = true;
                return false;
            }
        }
        return true;
    }
    std::uint64_t pos() const { return pos_; }
    bool stopped() const { return stopped_; }
    const std::string& error() const { return err_; }

  private:
    ByteStream& in_;
    const std::function<bool(std::uint64_t)>& watch_;
    std::uint64_t pos_ = 0;
    bool stopped_ = false;
    std::string err_;
};

/// The stream as the digests read it, in order from 0: the kept first bytes, then the stream's.
class PassSource : public hzn::format::ByteSource {
  public:
    PassSource(StreamReader& reader, std::span<const std::uint8_t> head, std::uint64_t size)
        : reader_(reader), head_(head), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override {
        if (off != pos_ || !hzn::format::rangeInside(off, dst.size(), size_)) {
            return false;
        }
        const size_t fromHead = off < head_.size() ? std::min(dst.size(), size_t(head_.size() - off)) : 0;
        std::copy_n(head_.begin() + long(off), fromHead, dst.begin());
        if (!reader_.fill(dst.subspan(fromHead))) {
            return false;
        }
        pos_ += dst.size();
        return true;
    }

  private:
    StreamReader& reader_;
    std::span<const std::uint8_t> head_;
    std::uint64_t size_, pos_ = 0;
};

/// Reads the first bytes and tells the form from them.
bool readHead(StreamReader& reader, std::uint64_t size, std::vector<std::uint8_t>& head, StreamForm& form) {
    head.resize(size_t(std::min(size, kHeadSize)));
    if (!reader.fill(head)) {
        return false;
    }
    form = {};
    if (!hzn::format::sniffImage(head, form.kind, form.keyArea)) {
        // Nothing known: read as a card image, whose checks then say what is wrong with it.
        form = {};
    }
    return true;
}

/// The stream's card: the bytes past its key area.
std::span<const std::uint8_t> cardHead(const std::vector<std::uint8_t>& head, const StreamForm& form) {
    return std::span<const std::uint8_t>(head).subspan(
        size_t(std::min<std::uint64_t>(form.keyArea, head.size())));
}

/// Gives the hasher the regions the analysis added since `added`: one that begins before the bytes the
/// hasher took is hashed from the bytes the analysis kept, or fails as read too late.
void addRegions(const CardAnalysis& a, const StreamAnalysis& analysis, RegionHasher& hasher, size_t& added,
                std::vector<std::pair<size_t, std::uint64_t>>& late) {
    for (; added < a.regions.size(); added++) {
        const HashedRegion& r = a.regions[added];
        std::span<const std::uint8_t> before;
        if (r.size != 0 && r.offset < hasher.fed()) {
            const std::uint64_t seen = std::min(hasher.fed(), r.offset + r.size) - r.offset;
            if (const auto k = analysis.kept(r.offset, seen)) {
                before = *k;
            }
        }
        if (!hasher.add(added, before)) {
            late.emplace_back(added, hasher.fed());
        }
    }
}

} // namespace

StreamResult verifyStream(ByteStream& in, const std::vector<ImagePart>& parts, const FormPolicy& policy,
                          StreamForm& form, ImageVerdict& out, std::string& err, const StreamWatch& watch) {
    const std::uint64_t size = in.size();
    StreamReader reader(in, watch.read);
    std::vector<std::uint8_t> head;
    StreamForm f;
    if (!readHead(reader, size, head, f)) {
        err = reader.error();
        return reader.stopped() ? StreamResult::Stopped : StreamResult::Unreadable;
    }
    form = f;
    CardAnalysis a;
    StreamAnalysis analysis(f.kind, size - std::min(size, f.keyArea), cardHead(head, f), a);
    if (!analysis.start(err)) {
        return StreamResult::Unreadable;
    }
    // The regions known by now are the hasher's from the start; the others are added as the headers that
    // name them go by, before any byte of theirs reaches the hasher.
    RegionHasher hasher(a.regions);
    size_t added = a.regions.size();
    std::vector<std::pair<size_t, std::uint64_t>> late; // (region, where the hasher was)
    bool analyzed = false;
    std::string why;
    const auto feed = [&](std::uint64_t off, std::span<const std::uint8_t> b) {
        // The first bytes the analysis has seen already.
        if (off + b.size() > analysis.passed()) {
            analysis.pass(b.subspan(size_t(std::max(off, analysis.passed()) - off)));
            addRegions(a, analysis, hasher, added, late);
        }
        hasher.feed(off, b);
    };
    const auto results = [&] {
        analyzed = analysis.finish(why);
        addRegions(a, analysis, hasher, added, late);
        a.kind = f.kind;
        a.keyArea = f.keyArea;
        std::vector<Check> checks = hasher.results();
        for (const auto& [i, at] : late) {
            const HashedRegion& r = a.regions[i];
            checks[i].detail = "hashed region (offset " + hexString(r.offset) + ", size " +
                               hexString(r.size) + ") lies before " + hexString(at) +
                               ", where the read of the image had gone: cannot be read in one pass";
        }
        return checks;
    };
    const RegionFeed regions{feed, results};
    PassSource source(reader, head, size);
    ImageVerdict v;
    if (!verifyPass(source, f.keyArea, a, parts, policy, "", false, v, err, watch.padding, regions)) {
        if (reader.stopped()) {
            return StreamResult::Stopped;
        }
        if (!reader.error().empty()) {
            err = reader.error();
        }
        return StreamResult::Unreadable;
    }
    if (!analyzed) {
        err = why;
        return StreamResult::Unreadable;
    }
    out = std::move(v);
    return StreamResult::Verified;
}

bool analyzeStream(ByteStream& in, StreamForm& form, CardAnalysis& out, std::string& err) {
    constexpr std::uint64_t kPiece = 1 << 20;
    const std::uint64_t size = in.size();
    const std::function<bool(std::uint64_t)> unwatched;
    StreamReader reader(in, unwatched);
    std::vector<std::uint8_t> head;
    StreamForm f;
    if (!readHead(reader, size, head, f)) {
        err = reader.error();
        return false;
    }
    CardAnalysis a;
    StreamAnalysis analysis(f.kind, size - std::min(size, f.keyArea), cardHead(head, f), a);
    if (!analysis.start(err)) {
        return false;
    }
    // Up to the last byte of the headers the analysis asks for, and no further.
    std::vector<std::uint8_t> buf;
    while (!analysis.done()) {
        buf.resize(size_t(std::min(kPiece, analysis.wanted() - analysis.passed())));
        if (!reader.fill(buf)) {
            err = reader.error();
            return false;
        }
        analysis.pass(buf);
    }
    if (!analysis.finish(err)) {
        return false;
    }
    a.kind = f.kind;
    a.keyArea = f.keyArea;
    form = f;
    out = std::move(a);
    return true;
}

} // namespace cardimages
