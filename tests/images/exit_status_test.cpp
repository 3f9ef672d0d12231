// Every image command's exit status for each kind of outcome: 0 passed, 1 a check failed, 2 something could
// not be read or written, or bad arguments; every message line is the program's, and what could not be
// done always has one.
#include <gtest/gtest.h>

#include <sstream>

#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

struct StatusCase {
    std::string name;
    std::vector<std::string> args;
    int status;
};

using testsupport::PrintTo;

class ExitStatus : public ImageToolTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, IsTheOneOfItsOutcome) {
    Bytes sound = sampleImage();
    writeBytes(dir / "game.xci", sound);
    Bytes damaged = sound;
    damaged[Layout{damaged}.fileData(1, 0) + 0x1FF] ^= 1; // normal/big.bin's hashed region
    writeBytes(dir / "damaged.xci", damaged);
    writeBytes(dir / "junk.xci", Bytes(0x20000, 0x5A));
    const Result r = carddump(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    // Every message line is the program's (a usage error adds where to find help).
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("carddump: ") || line.starts_with("Try 'carddump ")) << r.err;
    }
    if (GetParam().status != 1) {
        EXPECT_EQ(r.err.empty(), GetParam().status == 0) << r.err;
    }
}

const StatusCase kStatusCases[] = {
    {"InfoShown", {"info", "game.xci"}, 0},
    {"InfoNotACard", {"info", "junk.xci"}, 1},
    {"InfoMissing", {"info", "missing.xci"}, 2},
    {"InfoBadOption", {"info", "game.xci", "--bogus"}, 2},
    {"CheckPassed", {"check", "game.xci"}, 0},
    {"CheckFailed", {"check", "damaged.xci"}, 1},
    {"CheckMissing", {"check", "missing.xci"}, 2},
    {"CheckBadArguments", {"check", "game.xci", "--json", "--csv"}, 2},
    {"LsPassed", {"ls", "game.xci"}, 0},
    {"LsFailed", {"ls", "damaged.xci"}, 1},
    {"LsMissing", {"ls", "missing.xci"}, 2},
    {"LsNoSuchPartition", {"ls", "game.xci", "nowhere"}, 2},
    {"TrimDone", {"trim", "game.xci", "-o", "out.xci"}, 0},
    {"TrimRefused", {"trim", "damaged.xci", "-o", "out.xci"}, 1},
    {"TrimMissing", {"trim", "missing.xci", "--in-place"}, 2},
    {"TrimOutputExists", {"trim", "game.xci", "-o", "junk.xci"}, 2},
    {"TrimBadArguments", {"trim", "game.xci"}, 2},
    {"ExtractDone", {"extract", "game.xci", "-o", "out"}, 0},
    {"ExtractFailed", {"extract", "damaged.xci", "-o", "out"}, 1},
    {"ExtractMissing", {"extract", "missing.xci", "-o", "out"}, 2},
    {"ExtractBadArguments", {"extract", "game.xci"}, 2},
    {"MountNotACard", {"mount", "junk.xci", "."}, 1},
    {"MountMissing", {"mount", "missing.xci", "."}, 2},
    {"MountBadArguments", {"mount", "game.xci"}, 2},
};

INSTANTIATE_TEST_SUITE_P(ImageTool, ExitStatus, ::testing::ValuesIn(kStatusCases), testsupport::caseName);

} // namespace
} // namespace images_test
