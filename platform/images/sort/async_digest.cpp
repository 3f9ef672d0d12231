#include "images/sort/async_digest.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "images/reading/image_io.h"

namespace cardimages {

namespace {

/// What the ring holds at most: four kernel copies of the engine where it reads back for a hasher (8 MiB
/// each), enough that the digest keeps busy while the next piece is copied.
constexpr size_t kSlots = 32;
constexpr size_t kSlotSize = 1 << 20;

} // namespace

AsyncDigest::AsyncDigest(DigestKind kind) : digest_(kind) {
    threaded_ = io::startThread([this] { run(); }, thread_) == 0;
    if (threaded_) {
        // Each slot is allocated when first filled: a small output takes little.
        slots_.resize(kSlots);
        sizes_.assign(kSlots, 0);
    }
}

AsyncDigest::~AsyncDigest() {
    stop();
}

void AsyncDigest::stop() {
    if (!threaded_) {
        return;
    }
    {
        const std::lock_guard lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    threaded_ = false;
}

void AsyncDigest::run() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return count_ > 0 || done_; });
        if (count_ == 0) {
            return;
        }
        const size_t at = head_;
        lock.unlock();
        try {
            if (!error_) {
                digest_.update(std::span(slots_[at]).first(sizes_[at]));
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        lock.lock();
        head_ = (head_ + 1) % kSlots;
        count_--;
        cv_.notify_all();
    }
}

std::span<std::uint8_t> AsyncDigest::buffer(size_t bytes) {
    const size_t n = std::clamp<size_t>(bytes, 1, kSlotSize);
    if (!threaded_) {
        scratch_.resize(n);
        return scratch_;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return count_ < kSlots; });
    // The slot stays the free one after the ring's last: only update() adds to the ring.
    const size_t at = (head_ + count_) % kSlots;
    lock.unlock();
    slots_[at].resize(kSlotSize);
    lent_ = true;
    return std::span(slots_[at]).first(n);
}

void AsyncDigest::update(std::span<const std::uint8_t> bytes) {
    if (!threaded_) {
        digest_.update(bytes);
        return;
    }
    const bool lent = std::exchange(lent_, false);
    if (lent && !bytes.empty()) {
        std::unique_lock lock(m_);
        const size_t at = (head_ + count_) % kSlots;
        if (bytes.data() == slots_[at].data() && bytes.size() <= kSlotSize) {
            sizes_[at] = bytes.size();
            count_++;
            lock.unlock();
            cv_.notify_all();
            return;
        }
    }
    while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), kSlotSize);
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return count_ < kSlots; });
        const size_t at = (head_ + count_) % kSlots;
        lock.unlock();
        slots_[at].resize(kSlotSize);
        std::memcpy(slots_[at].data(), bytes.data(), n);
        sizes_[at] = n;
        lock.lock();
        count_++;
        lock.unlock();
        cv_.notify_all();
        bytes = bytes.subspan(n);
    }
}

std::string AsyncDigest::finish() {
    stop();
    if (error_) {
        std::rethrow_exception(error_);
    }
    return digest_.finish();
}

} // namespace cardimages
