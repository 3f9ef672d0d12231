// The image commands' one signal policy: SIGINT, SIGTERM and SIGHUP end the process with 128 + the signal
// after removing the file not yet published, or, for a command that stops cleanly, the first only asks
// and a second ends it; an ignored signal stays ignored. Also the message sink every message line goes
// through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "images/commands/signal_handlers.h"
#include "images/output/messages.h"
#include "support/temp_dir.h"

namespace cardimages {
namespace {

namespace fs = std::filesystem;

class SignalPolicyTest : public ::testing::TestWithParam<int> {
  protected:
    // The death tests fork (gtest's "fast" style): the child removes the parent's file.
    /// A file the policy removes when a signal ends the process.
    fs::path armedFile() {
        const fs::path p = tmp.path() / "carddump-test-unpublished.tmp";
        ::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0644));
        dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
        SignalPolicy::removeOnExit(dir, p.filename().c_str());
        return p;
    }
    void TearDown() override {
        SignalPolicy::keepOnExit();
        if (dir >= 0) {
            ::close(dir);
        }
    }

    testsupport::TempDir tmp;
    int dir = -1;
};

TEST_P(SignalPolicyTest, FirstSignalEndsAfterRemovingTheUnpublishedFile) {
    const int sig = GetParam();
    const fs::path file = armedFile();
    EXPECT_EXIT(
        {
            const SignalPolicy policy(SignalPolicy::First::Ends);
            ::raise(sig);
            std::fputs("carried on\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + sig), "carddump: interrupted\n");
    EXPECT_FALSE(fs::exists(file));
}

TEST_P(SignalPolicyTest, FirstSignalAsksTheSecondEnds) {
    const int sig = GetParam();
    const fs::path file = armedFile();
    EXPECT_EXIT(
        {
            const SignalPolicy policy(SignalPolicy::First::AsksToStop);
            ::raise(sig);
            if (SignalPolicy::stopSignal() != sig) {
                std::_Exit(3);
            }
            std::fputs("asked\n", stderr);
            ::raise(sig);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(128 + sig), "asked\ncarddump: interrupted again, stopping at once\n");
    EXPECT_FALSE(fs::exists(file));
    // Here, where nothing ends the process: the first is noted and the work goes on; the next policy
    // begins with none noted, and the handlers before them are back after them.
    {
        const SignalPolicy policy(SignalPolicy::First::AsksToStop);
        ::raise(sig);
        EXPECT_EQ(SignalPolicy::stopSignal(), sig);
    }
    {
        const SignalPolicy policy(SignalPolicy::First::Ends);
        EXPECT_EQ(SignalPolicy::stopSignal(), 0);
    }
    struct sigaction now;
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_P(SignalPolicyTest, IgnoredSignalStaysIgnored) {
    const int sig = GetParam();
    EXPECT_EXIT(
        {
            ::signal(sig, SIG_IGN);
            const SignalPolicy policy(SignalPolicy::First::Ends);
            ::raise(sig);
            std::_Exit(SignalPolicy::stopSignal() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

INSTANTIATE_TEST_SUITE_P(ImageTool, SignalPolicyTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// The program's name in front, outside input escaped (printable UTF-8 kept), one line end; a line put
// together with << is written whole.
TEST(MessageSink, PrefixesEscapesAndEndsTheLine) {
    EXPECT_EQ(messageLine("a\x1b[2Jb: caf\xc3\xa9\n"), "carddump: a\\x1b[2Jb: caf\xc3\xa9\\x0a\n");
    EXPECT_EQ(warningLine("x\x9by"), "carddump: warning: x\\x9by\n");
    std::ostringstream err;
    say(err) << "only " << 2 << " of " << 8u << " jobs: \x07";
    warn(err) << "left over";
    EXPECT_EQ(err.str(), "carddump: only 2 of 8 jobs: \\x07\ncarddump: warning: left over\n");
}

} // namespace
} // namespace cardimages
