// The stop signals of a headless run: the first is only taken note of, the second ends the process at once
// with 128 + the signal, after the stop callback ran.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "host/signal_watch.h"

namespace hzn::host {
namespace {

void waitForFirst(const SignalWatch& watch) {
    while (watch.received() == 0) {
        ::usleep(1000);
    }
}

class NoInput : public os::InputSource {
  public:
    u64 nextScan() override { return 1; }
};

class SignalWatchTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalWatchTest, FirstSignalEndsTheInput) {
    NoInput inner;
    SignalWatch watch(nullptr);
    SignalStoppedInput input(inner, watch);
    EXPECT_EQ(input.nextScan(), 1u);
    EXPECT_FALSE(input.exhausted());
    ::kill(::getpid(), GetParam());
    waitForFirst(watch);
    EXPECT_EQ(watch.received(), GetParam());
    EXPECT_TRUE(input.exhausted());
    EXPECT_EQ(input.nextScan(), 0u);
}

TEST_P(SignalWatchTest, SecondSignalStopsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    EXPECT_EXIT(
        {
            SignalWatch watch([](int s) { std::fprintf(stderr, "stopping on %d\n", s); });
            ::kill(::getpid(), sig);
            waitForFirst(watch);
            ::kill(::getpid(), sig);
            for (;;) {
                ::pause(); // busy elsewhere: only the second signal ends this
            }
        },
        ::testing::ExitedWithCode(128 + sig), "stopping on " + std::to_string(sig));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWatchTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

} // namespace
} // namespace hzn::host
