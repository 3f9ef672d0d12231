/*
 * Runs the header analysis on a second thread while the caller hands over the card's bytes in
 * order. The two threads take turns through state_: a read past passed_ sets Waiting, pass() fills
 * the parser's buffer and sets Running, then blocks until the analysis waits again or is Done.
 * Bytes delivered to a read are also kept, so that later reads can go back to them. The order of
 * calls is start(), then pass() for each piece, then finish().
 */
#include "images/card/stream_analysis.h"

#include <algorithm>
#include <cstring>

#include "cardformat/card_layout.h"
#include "images/reading/image_io.h"

namespace cardimages {

/// The card as the analysis reads it: every read waits for the pass.
class StreamAnalysis::Source : public hzn::format::ByteSource {
  public:
    explicit Source(StreamAnalysis& owner) : owner_(owner) {}
    std::uint64_t size() const override { return owner_.size_; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override { return owner_.read(off, dst); }

  private:
    StreamAnalysis& owner_;
};

StreamAnalysis::StreamAnalysis(ImageKind kind, std::uint64_t size, std::span<const std::uint8_t> head,
                               CardAnalysis& out)
    : kind_(kind), size_(size), out_(out) {
    keep(0, head.first(size_t(std::min<std::uint64_t>(head.size(), size))));
    passed_ = std::min<std::uint64_t>(head.size(), size);
}

StreamAnalysis::~StreamAnalysis() {
    // The jthread would join by itself, but a read still waiting for bytes would never wake;
    // finish() closes the reads first. After an earlier finish() the thread is no longer joinable.
    if (thread_.joinable()) {
        std::string ignored;
        finish(ignored);
    }
}

bool StreamAnalysis::start(std::string& err) {
    if (const int e = io::startThread([this] { run(); }, thread_)) {
        err = std::string("cannot start a thread for the headers: ") + std::strerror(e);
        // No thread will ever set Done, and finish() would wait for it without end.
        state_ = State::Done;
        return false;
    }
    std::unique_lock lock(lock_);
    waitWhileRunning(lock);
    return true;
}

void StreamAnalysis::run() {
    Source src(*this);
    bool result = false;
    std::string err;
    try {
        result =
            kind_ == ImageKind::Partition ? analyzePartition(src, out_, err) : analyzeCard(src, out_, err);
    } catch (const std::exception&) {
        err = "cannot read the headers: out of memory";
    }
    // Locked only after the analysis has returned, since its reads take the same mutex.
    const std::lock_guard lock(lock_);
    result_ = result;
    err_ = std::move(err);
    state_ = State::Done;
    wake_.notify_all();
}

void StreamAnalysis::waitWhileRunning(std::unique_lock<std::mutex>& lock) {
    wake_.wait(lock, [&] { return state_ != State::Running; });
}

bool StreamAnalysis::read(std::uint64_t off, std::span<std::uint8_t> dst) {
    std::unique_lock lock(lock_);
    if (!hzn::format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    const std::uint64_t end = off + dst.size();
    std::uint64_t at = off;
    // A read may straddle the pass. With passed_ 0x200, a read of [0x1F0, 0x210) takes 0x10 bytes
    // from those kept, then waits for [0x200, 0x210) with dstAt_ 0x1F0, so the rest lands at index
    // 0x10 of `dst`.
    if (at < passed_) {
        const std::uint64_t upTo = std::min(end, passed_);
        const auto k = keptLocked(at, upTo - at);
        if (!k) {
            behind_.emplace_back(off, passed_);
            return false;
        }
        std::copy(k->begin(), k->end(), dst.begin());
        at = upTo;
    }
    if (at == end) {
        return true;
    }
    if (closed_) {
        return false;
    }
    begin_ = at;
    end_ = end;
    dst_ = dst;
    dstAt_ = off;
    state_ = State::Waiting;
    wake_.notify_all();
    wake_.wait(lock, [&] { return state_ != State::Waiting || closed_; });
    if (state_ == State::Waiting) {
        // Leaving Waiting keeps pass() from writing into `dst_`, whose buffer is the parser's
        // again once this returns.
        state_ = State::Running; // stopped before its bytes came
        return false;
    }
    return true;
}

void StreamAnalysis::pass(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(lock_);
    while (!bytes.empty()) {
        const std::uint64_t from = passed_, to = from + bytes.size();
        // The piece ends before the read does, or the analysis is done. For a read of [0x480,
        // 0x600), a piece [0x400, 0x500) gives its last 0x80 bytes and the read goes on waiting.
        if (state_ != State::Waiting || end_ > to) {
            if (state_ == State::Waiting && to > begin_) {
                const std::uint64_t lo = std::max(from, begin_);
                std::copy(bytes.begin() + long(lo - from), bytes.end(), dst_.begin() + long(lo - dstAt_));
                keep(lo, bytes.subspan(size_t(lo - from)));
            }
            passed_ = to;
            return;
        }
        // The bytes waited for end in this piece: the analysis takes them and goes on from there.
        const std::uint64_t lo = std::max(from, begin_);
        const auto theirs = bytes.subspan(size_t(lo - from), size_t(end_ - lo));
        std::copy(theirs.begin(), theirs.end(), dst_.begin() + long(lo - dstAt_));
        keep(lo, theirs);
        // end_ lies past `from`, so each round uses up at least one byte. What remains is tried
        // against the next read.
        bytes = bytes.subspan(size_t(end_ - from));
        passed_ = end_;
        state_ = State::Running;
        wake_.notify_all();
        waitWhileRunning(lock);
    }
}

void StreamAnalysis::keep(std::uint64_t off, std::span<const std::uint8_t> bytes) {
    // A piece that would exceed the bound is dropped whole. The read it was for still gets its
    // bytes, but going back to them later fails.
    if (bytes.empty() || keptBytes_ + bytes.size() > kMaxKept) {
        return;
    }
    keptBytes_ += bytes.size();
    // Adjoining pieces are merged because keptLocked() looks in one span only: [0, 0x200) and
    // [0x200, 0x210) must serve a read across 0x200. Offsets come in rising order, which keeps
    // kept_ sorted.
    if (!kept_.empty() && kept_.back().start + kept_.back().bytes.size() == off) {
        kept_.back().bytes.insert(kept_.back().bytes.end(), bytes.begin(), bytes.end());
    } else {
        kept_.push_back({off, {bytes.begin(), bytes.end()}});
    }
}

std::optional<std::span<const std::uint8_t>> StreamAnalysis::keptLocked(std::uint64_t off,
                                                                        std::uint64_t len) const {
    // Finds the first span that starts past `off`; the one before it is the only one that can hold
    // `off`.
    auto s = std::upper_bound(kept_.begin(), kept_.end(), off,
                              [](std::uint64_t o, const Span& x) { return o < x.start; });
    if (s == kept_.begin()) {
        return std::nullopt;
    }
    --s;
    if (!hzn::format::rangeInside(off - s->start, len, s->bytes.size())) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(s->bytes).subspan(size_t(off - s->start), size_t(len));
}

// The span returned points into kept_, so use it before the next pass(), which may grow and move
// those bytes.
std::optional<std::span<const std::uint8_t>> StreamAnalysis::kept(std::uint64_t off,
                                                                  std::uint64_t len) const {
    const std::lock_guard lock(lock_);
    return keptLocked(off, len);
}

bool StreamAnalysis::finish(std::string& err) {
    {
        std::unique_lock lock(lock_);
        // From here a read that needs bytes not yet passed fails at once, so the analysis runs to
        // its end. Once the thread is joined, its results are read without the lock.
        closed_ = true;
        wake_.notify_all();
        wake_.wait(lock, [&] { return state_ == State::Done; });
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // A header behind the pass failed its parse as unreadable: say why it could not be read.
    for (const auto& [off, passed] : behind_) {
        // Must match the parser's own wording exactly, or the replacement below finds nothing and
        // the plainer reason stays.
        const std::string unread = "partition header at " + hzn::format::hexString(off) + ": cannot be read";
        const std::string why = "partition header at " + hzn::format::hexString(off) + ": lies before " +
                                hzn::format::hexString(passed) +
                                ", where the read of the image had gone: cannot be read in one pass";
        for (Check& c : out_.checks) {
            if (!c.ok && c.detail == unread) {
                c.detail = why;
            }
        }
        for (PartitionInfo& p : out_.partitions) {
            if (p.problem == unread) {
                p.problem = why;
            }
        }
    }
    err = err_;
    return result_;
}

} // namespace cardimages
