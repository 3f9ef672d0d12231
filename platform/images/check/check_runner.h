// Running the checks of many images on a few threads while their results come out in the order of the
// images, each as soon as it and every one before it are finished: the output of any number of jobs is
// that of one.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

namespace cardimages {

struct OrderedWork {
    /// Does item i; called on a worker thread, never twice for one item.
    std::function<void(size_t i)> work;
    /// Takes item i once it and every item before it are done; called on the calling thread, in order.
    std::function<void(size_t i)> deliver;
    /// Asked before each item begins: true once no more may begin.
    std::function<bool()> stopped;
    /// Called on the calling thread every `tickEvery` while items run (progress, say).
    std::function<void()> tick;
    std::chrono::milliseconds tickEvery{100};
    /// Called on the calling thread, before any item is delivered, when only `started` of the `wanted`
    /// threads could start (`error` the errno value of the first that could not). With none started, the
    /// calling thread does the items itself, one at a time.
    std::function<void(unsigned started, unsigned wanted, int error)> fewerThreads;
};

/// Does items [0, count) on `jobs` threads (at most `count`; fewer when the system gives fewer). Items begun
/// are all delivered; items that were not begun when stopped() turned true are not. A worker begins an item
/// only while fewer than `window` items done wait to be delivered, so that the results held stay bounded
/// whatever one slow item holds back. Returns the number of items begun.
size_t runOrdered(size_t count, unsigned jobs, size_t window, const OrderedWork& w);

} // namespace cardimages
