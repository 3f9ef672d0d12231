// The host program's own inputs: scripts of any size or content, and the stop signals of a headless run.
// Bad input gets one short, printable error line and a status below 128; a signal ends the run with the
// final screen on standard output and the status 128 + the signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/program_cards.h"
#include "support/program_support.h"
#include "support/cases.h"

using namespace progtest;

namespace {

struct InputCase {
    const char* name;
    std::vector<std::string> args; ///< after --sd; "@token" is replaced by the path of a long-token file
    std::string stdinPath;
    int status;
    std::string mentions;
};

using testsupport::PrintTo;

class HostInput : public testing::TestWithParam<InputCase> {};

TEST_P(HostInput, GivesOneShortLineAndAStatusBelow128) {
    const InputCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--sd", (dir / "sd").string()};
    for (const std::string& a : c.args) {
        if (a == "@token") {
            // One token of 3 MiB of NUL bytes: within the script's bound, far over a token's.
            writeFile(dir / "token.txt", std::vector<uint8_t>(3 * kMiB, 0));
            args.push_back((dir / "token.txt").string());
        } else {
            args.push_back(a);
        }
    }
    const ProcessResult r = runCarddump(args, c.stdinPath.empty() ? "/dev/null" : c.stdinPath);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        return;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 300u) << r.err.substr(0, 300);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    for (size_t i = 0; i + 1 < r.err.size(); ++i) {
        EXPECT_TRUE(r.err[i] >= 0x20 && r.err[i] < 0x7F) << "unprintable byte at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Program, HostInput,
    testing::Values(
        InputCase{"EndlessScriptFile", {"--script", "/dev/zero"}, "", 2, "larger than 4194304 bytes"},
        InputCase{"EndlessStandardInput", {"--script", "-"}, "/dev/zero", 2, "larger than 4194304 bytes"},
        InputCase{"ScriptIsADirectory", {"--script", "/"}, "", 2, "directory"},
        InputCase{"ScriptIsMissing", {"--script", "/nonexistent/script"}, "", 2, "No such file"},
        InputCase{"LongToken", {"--script", "@token"}, "", 2, "'\\x00\\x00\\x00"},
        InputCase{"ControlBytesInAToken", {"--keys", "A+\x1b[2J"}, "", 2, "unknown button '\\x1b[2J'"},
        InputCase{"RepeatCountTooLarge", {"--keys", "A*99999999999999999999999"}, "", 2, "repeat count"},
        // Slot actions repeated that often act once: the run ends at once, as with one of each.
        InputCase{
            "SlotActionsRepeatedHugely", {"--keys", "eject*999999999999 insert*999999999999 ."}, "", 0, ""}),
    testsupport::caseName);

// A headless run stopped by a signal in the wait after a dump: the final screen shows the dump's end. (A
// second signal stops the program at once: tests/host/signal_watch_test.cpp.)
struct SignalCase {
    const char* name;
    int signal;
};

class HostSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(HostSignal, WritesTheFinalScreenAndExitsWith128PlusTheSignal) {
    const SignalCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "card.xci", smallImage().bytes);
    const fs::path image = programDir(dir / "sd") / "game.xci";
    // Row 0, then scans at the display's rate for hours: only the signal ends this run.
    Carddump program({"--sd", (dir / "sd").string(), "--card", (dir / "card.xci").string(), "--vsync", "real",
                      "--keys", "A .*1000000"});
    std::error_code ec;
    for (int i = 0; i < 6000 && fs::file_size(image, ec) != smallImage().bytes.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fs::file_size(image, ec), smallImage().bytes.size()) << "the dump did not finish";
    program.signal(c.signal);
    const ProcessResult r = program.wait();
    EXPECT_EQ(r.signal, 0) << "killed by the signal";
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_TRUE(hasLine(r.out, "Done!")) << r.out;
    EXPECT_TRUE(hasLine(r.out, kPrompt)) << r.out;
    EXPECT_EQ(lines(r.out).size(), 45u);
    EXPECT_NE(r.err.find("signal " + std::to_string(c.signal)), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Program, HostSignal,
                         testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Terminate", SIGTERM},
                                         SignalCase{"HangUp", SIGHUP}),
                         testsupport::caseName);

// A card directory whose partitions hold more than files says what its storage image leaves out, in one
// line naming the card and the first entries, escaped; the run goes on.
TEST(HostCard, WhatACardDirectoryLeavesOutIsOneLineAtLoad) {
    TempDir dir;
    const fs::path card = dir / "card\x1b";
    fs::create_directories(card / "normal" / "sub\x1b[2J");
    for (int i = 0; i < 9; ++i) {
        fs::create_directories(card / "secure" / ("d" + std::to_string(i)));
    }
    writeFile(card / "normal" / "file", std::vector<uint8_t>(10, 1));
    fs::create_symlink("file", card / "normal" / "link");
    const ProcessResult r =
        runCarddump({"--sd", (dir / "sd").string(), "--card", card.string(), "--keys", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(errLines[0].find("card\\x1b': "), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find("'normal/link' (a link), 'normal/sub\\x1b[2J' (a directory), 'secure/d0' (a "
                               "directory)"),
              std::string::npos)
        << errLines[0];
    EXPECT_NE(errLines[0].find(", and 3 more"), std::string::npos) << errLines[0];
    EXPECT_EQ(errLines[0].find("normal/file"), std::string::npos) << errLines[0];
}

// A card whose partition headers do not parse says why when it is loaded: one line per partition, naming
// the card and the partition. The run itself goes on (the other partitions still mount).
TEST(HostCard, PartitionProblemsAreReportedAtLoad) {
    TempDir dir;
    std::vector<uint8_t> bytes = smallImage().bytes;
    // The partition headers in image order: root, update, normal, secure. Break update's and secure's.
    std::vector<size_t> headers;
    for (size_t at = 0; at + 4 <= bytes.size() && headers.size() < 4; ++at) {
        if (bytes[at] == 'H' && bytes[at + 1] == 'F' && bytes[at + 2] == 'S' && bytes[at + 3] == '0') {
            headers.push_back(at);
        }
    }
    ASSERT_EQ(headers.size(), 4u);
    bytes[headers[1]] = 'X';
    bytes[headers[3]] = 'X';
    writeFile(dir / "bad\x1b.xci", bytes);
    const ProcessResult r =
        runCarddump({"--sd", (dir / "sd").string(), "--card", (dir / "bad\x1b.xci").string(), "--keys", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 2u) << r.err;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(errLines[i]);
        EXPECT_NE(errLines[i].find("bad\\x1b.xci'"), std::string::npos) << "names the card, escaped";
        EXPECT_NE(errLines[i].find(i == 0 ? "update" : "secure"), std::string::npos);
        EXPECT_NE(errLines[i].find("magic"), std::string::npos) << "the parser's reason";
    }
}

} // namespace
