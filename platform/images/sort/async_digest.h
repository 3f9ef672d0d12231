// One digest computed on a thread of its own from copies of the bytes given, so that hashing an output
// runs beside the copy that writes it rather than after each piece of it; computed in line when no thread
// can be started. Memory: a ring of at most 32 MiB, allocated as it fills.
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
    bool done_ = false;
    std::exception_ptr error_;
    std::jthread thread_;
    bool threaded_ = false;
};

} // namespace cardimages
