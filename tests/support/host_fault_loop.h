// The host fault loop of the image commands' tests: one run of a command for every host call it makes,
// failed in turn (the 1st, 2nd, ... open, stat, read, write, sync, truncate, link, rename, unlink, close,
// kernel copy or thread start), until a run no longer reaches that call. Each run starts from a state the
// test restores, leaves no descriptor open (checked here), and is judged by the test's own check.
#pragma once
#include <cerrno>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "images/reading/image_io.h"
#include "support/image_files.h"

namespace images_test {

/// One run of the loop: the call that fails, and which of its kind (1 for the first).
struct FaultPoint {
    cardimages::io::Call call;
    int n;
    /// "read #3": for traces.
    std::string name() const {
        return std::string(cardimages::io::callName(call)) + " #" + std::to_string(n);
    }
};

struct HostFaultLoop {
    /// The errno value every call of a kind fails with on the file system of the case (O_TMPFILE where
    /// it has no unnamed files, say), or 0. It holds for the clean run too.
    std::function<int(cardimages::io::Call)> always = [](cardimages::io::Call) { return 0; };
    /// The calls to fail; every kind when empty.
    std::vector<cardimages::io::Call> calls;
    /// Puts the files back as they were before the command: before every run.
    std::function<void()> restore = [] {};
    /// Runs the command once (the fault is in place while it runs).
    std::function<void()> run;
    /// Judges the run just made, with the fault taken away again.
    std::function<void(const FaultPoint&)> check = [](const FaultPoint&) {};

    /// Runs the command without a fault (`always` alone), then once per fault point, each with its check;
    /// the number of points reached per kind of call. A descriptor left open by a run fails the test.
    std::map<cardimages::io::Call, int> drive() const {
        namespace io = cardimages::io;
        std::map<io::Call, int> points;
        const auto fail = always;
        const std::vector<io::Call> kinds =
            calls.empty() ? std::vector<io::Call>(std::begin(io::kCalls), std::end(io::kCalls)) : calls;
        for (const io::Call call : kinds) {
            for (int n = 1;; n++) {
                restore();
                int seen = 0;
                io::setFaultHook([&](io::Call c) { return c == call && ++seen == n ? EIO : fail(c); });
                const int fds = openDescriptors();
                run();
                io::setFaultHook({});
                if (seen < n) {
                    break;
                }
                points[call]++;
                const FaultPoint at{call, n};
                SCOPED_TRACE(at.name());
                EXPECT_EQ(openDescriptors(), fds) << "a descriptor is left open";
                check(at);
            }
        }
        return points;
    }

    /// Runs the command once with `always` alone, as the runs of `drive` are compared with.
    void runClean() const {
        restore();
        cardimages::io::setFaultHook(always);
        run();
        cardimages::io::setFaultHook({});
    }
};

/// "[fault points] WHAT: N (open 3, read 12, ...)": how many runs the loop made, printed with the test's
/// output so that a loop that stops reaching calls shows.
inline int reportFaultPoints(const std::string& what, const std::map<cardimages::io::Call, int>& points) {
    int total = 0;
    std::string byCall;
    for (const auto& [call, count] : points) {
        total += count;
        byCall += std::string(byCall.empty() ? "" : ", ") + cardimages::io::callName(call) + " " +
                  std::to_string(count);
    }
    std::cout << "[fault points] " << what << ": " << total << " (" << byCall << ")\n";
    return total;
}

} // namespace images_test
