// The analysis of a card's headers from bytes that pass once, in order: analyzeCard or analyzePartition
// runs on a thread of its own over a source whose reads wait for the pass to reach their bytes, so that
// both paths share every line of the parsing. Each read's bytes are kept (bounded), so that the parser's
// reads of a header it has begun, and the hashed regions that begin at a header, are served again; a
// read of bytes the pass has gone by and that were not kept fails, and says so.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "images/card/card_checks.h"

namespace cardimages {

class StreamAnalysis {
  public:
    /// The most bytes kept of the reads: what the header budget of the analysis lets it read, and the
    /// 16-byte fixed part of every partition header a root header of that budget can name, with room.
    static constexpr std::uint64_t kMaxKept = 8u << 20;

    /// The analysis of a card (or partition image, as `kind` says) of `size` bytes into `out`, whose first
    /// bytes `head` are known already.
    StreamAnalysis(ImageKind kind, std::uint64_t size, std::span<const std::uint8_t> head, CardAnalysis& out);
    /// Stops the analysis (its reads fail from then on) and waits for it.
    ~StreamAnalysis();
    StreamAnalysis(const StreamAnalysis&) = delete;
    StreamAnalysis& operator=(const StreamAnalysis&) = delete;

    /// Starts the analysis and waits until it needs bytes not yet passed or is done. False and why when no
    /// thread starts.
    bool start(std::string& err);

    /// The bytes passed so far: the card's first `passed()` bytes.
    std::uint64_t passed() const { return passed_; }
    /// The next bytes of the pass, from passed() on: those the analysis waits for are its own, and each time
    /// it has them all it runs until it needs later bytes or is done, so that it has seen every byte of
    /// them it asks for when this returns. Then the regions it added start past what a hasher fed up to
    /// the start of `bytes` took, or in the bytes kept.
    void pass(std::span<const std::uint8_t> bytes);
    /// Whether the analysis is done (every read it made returned).
    bool done() const { return state_ == State::Done; }
    /// The end of the bytes the analysis waits for (when it is not done).
    std::uint64_t wanted() const { return end_; }

    /// The kept bytes [off, off + len), if all of them were kept.
    std::optional<std::span<const std::uint8_t>> kept(std::uint64_t off, std::uint64_t len) const;

    /// Waits for the end of the analysis, any read it still waits for failing; then the analysis' own result
    /// (false and `err` when it could not read at all). The checks of headers that lay behind the pass say
    /// so. Call once.
    bool finish(std::string& err);

  private:
    enum class State { Running, Waiting, Done };
    class Source;
    struct Span {
        std::uint64_t start;
        std::vector<std::uint8_t> bytes;
    };

    void run();
    /// The analysis' read of [off, off + dst.size()).
    bool read(std::uint64_t off, std::span<std::uint8_t> dst);
    /// Keeps `bytes`, which start at `off` (within kMaxKept).
    void keep(std::uint64_t off, std::span<const std::uint8_t> bytes);
    std::optional<std::span<const std::uint8_t>> keptLocked(std::uint64_t off, std::uint64_t len) const;
    void waitWhileRunning(std::unique_lock<std::mutex>& lock);

    ImageKind kind_;
    std::uint64_t size_;
    CardAnalysis& out_;
    std::vector<Span> kept_; ///< By offset, disjoint.
    std::uint64_t keptBytes_ = 0;
    /// Reads that lay behind the pass and were not kept: their offsets, and where the pass was.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> behind_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    State state_ = State::Running;
    bool closed_ = false;
    std::uint64_t passed_ = 0;
    // The read waited for: bytes [begin_, end_) of the card into dst_ (from offset dstAt_).
    std::uint64_t begin_ = 0, end_ = 0, dstAt_ = 0;
    std::span<std::uint8_t> dst_;

    bool result_ = false;
    std::string err_;
    std::jthread thread_;
};

} // namespace cardimages
