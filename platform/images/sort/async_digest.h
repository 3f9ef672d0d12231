// One digest computed on a thread of its own from copies of the bytes given (or from a buffer of its ring
// lent to be filled, with no copy), so that hashing an output runs beside the copy that writes it rather
// than after each piece of it; computed in line when no thread can be started. Memory: a ring of at most
// 32 MiB, allocated as it fills.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "images/card/digests.h"

namespace cardimages {

class AsyncDigest {
  public:
    explicit AsyncDigest(DigestKind kind);
    ~AsyncDigest();
    AsyncDigest(const AsyncDigest&) = delete;
    AsyncDigest& operator=(const AsyncDigest&) = delete;

    /// Takes the next bytes (copied: the caller may reuse them at once).
    void update(std::span<const std::uint8_t> bytes);
    /// A buffer of at most `bytes` bytes (at most 1 MiB, at least 1), waited for while the ring is full:
    /// filled and given to update() next (all of it or its first bytes), it is taken without a copy.
    std::span<std::uint8_t> buffer(size_t bytes);
    /// The digest of every byte given; nothing may follow. Throws what the digest threw.
    std::string finish();

  private:
    void run();
    void stop();

    RunningDigest digest_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::vector<std::uint8_t>> slots_;
    std::vector<size_t> sizes_;
    size_t head_ = 0, count_ = 0;
    std::vector<std::uint8_t> scratch_; ///< the buffer lent without a thread
    bool lent_ = false;                 ///< the free slot after the ring's last is lent out
    bool done_ = false;
    std::exception_ptr error_;
    std::jthread thread_;
    bool threaded_ = false;
};

} // namespace cardimages
