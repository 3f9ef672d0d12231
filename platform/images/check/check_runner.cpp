/*
 * Workers take item numbers in rising order under one mutex, do the work with it released, then
 * set the item's done flag. The calling thread waits for the flag of the next item due, delivers
 * it unlocked and moves `delivered` on, which lets workers waiting on `room` begin more.
 */
#include "images/check/check_runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "images/reading/image_io.h"

namespace cardimages {

size_t runOrdered(size_t count, unsigned jobs, size_t window, const OrderedWork& w) {
    std::mutex m;
    std::condition_variable finished, room;
    std::vector<char> done(count, 0);
    size_t next = 0, delivered = 0;
    unsigned workersLeft = unsigned(std::min<size_t>(jobs == 0 ? 1 : jobs, count));
    window = window == 0 ? 1 : window;

    auto worker = [&] {
        std::unique_lock lock(m);
        for (;;) {
            // With a window of 2 and 3 items delivered, items 3 and 4 may begin; item 5 waits
            // until item 3 is delivered.
            room.wait(lock, [&] { return next < delivered + window || next >= count; });
            if (next >= count || (w.stopped && w.stopped())) {
                break;
            }
            const size_t i = next++;
            lock.unlock();
            w.work(i);
            lock.lock();
            done[i] = 1;
            finished.notify_one();
        }
        workersLeft--;
        finished.notify_one();
    };

    std::vector<std::jthread> threads;
    const unsigned wanted = workersLeft;
    threads.reserve(wanted); // once a worker runs, nothing may throw before it can be stopped
    int error = 0;
    for (unsigned t = 0; t < wanted; t++) {
        std::jthread thread;
        if (const int e = io::startThread(worker, thread); e != 0) {
            error = error != 0 ? error : e;
            const std::lock_guard hold(m);
            // A thread that never started cannot count itself out, and the delivery loop ends
            // early only when this reaches 0.
            workersLeft--;
        } else {
            threads.push_back(std::move(thread));
        }
    }
    if (threads.size() < wanted && w.fewerThreads) {
        w.fewerThreads(unsigned(threads.size()), wanted, error);
    }
    if (threads.empty()) {
        // No thread to spare: this one does each item, then delivers it.
        size_t i = 0;
        for (; i < count && !(w.stopped && w.stopped()); i++) {
            w.work(i);
            w.deliver(i);
            if (w.tick) {
                w.tick();
            }
        }
        return i;
    }
    std::unique_lock lock(m);
    auto lastTick = std::chrono::steady_clock::now();
    while (delivered < count) {
        if (w.tick && std::chrono::steady_clock::now() - lastTick >= w.tickEvery) {
            lock.unlock();
            w.tick();
            lock.lock();
            lastTick = std::chrono::steady_clock::now();
        }
        if (done[delivered]) {
            const size_t i = delivered;
            lock.unlock();
            w.deliver(i);
            lock.lock();
            // Counted after deliver() returns, so an item being delivered still takes a place in
            // the window.
            delivered++;
            room.notify_all();
        } else if (workersLeft == 0) {
            // The last worker sets its done flag before it leaves, so an unset flag here means the
            // item was never begun.
            break; // stopped: nothing more runs or begins
        } else {
            finished.wait_for(lock, w.tickEvery);
        }
    }
    const size_t begun = next;
    lock.unlock();
    room.notify_all();
    // Destroying the threads joins them, while the mutex and counters they use still exist.
    threads.clear();
    return begun;
}

} // namespace cardimages
