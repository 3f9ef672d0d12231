// The image commands on paths longer than PATH_MAX: images, their part files and outputs are opened one
// component at a time.
#include <gtest/gtest.h>

#include <climits>

#include "support/images_support.h"
#include "support/media_files.h"
#include "support/cases.h"

namespace images_test {
namespace {

// Runs carddump on an untrimmed image that lies below a directory chain too long for one path
// string. The test builds the chain, writes the image whole or in two parts, puts the long paths
// into the case's arguments, and compares the exit status and a piece of the output. Trim cases
// then run a second command, which must find the result trimmed.
struct LongPathCase {
    const char* name;
    bool split;                    ///< game.xci and game.xci1, of one size but the last
    std::vector<std::string> args; ///< "IMAGE" and "DIR" stand for the long paths
    int status;
    const char* expect;                 ///< in the output
    std::vector<std::string> then = {}; ///< a check that must pass afterwards
};

using testsupport::PrintTo;

class LongPath : public ImageToolTest, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongPath, Works) {
    const LongPathCase& c = GetParam();
    std::string rel;
    // Each name has 200 characters, within the usual limit of 255, so only the total is too long.
    // With a PATH_MAX of 4096 the loop stops at 22 names, 4422 characters.
    while (rel.size() <= PATH_MAX + 200) {
        rel += std::string(200, 'd') + "/";
    }
    // The files are written through this descriptor, because the kernel refuses a path of this
    // length in a single open.
    const int deep = media_test::makeDirs(dir.string(), rel);
    ASSERT_GE(deep, 0);
    Bytes img = sampleImage();
    const size_t end = Layout{img}.dataEnd();
    // The 0x30000 bytes of 0xFF after the valid data give trim something to remove.
    img.resize(end + 0x30000, 0xFF);
    if (c.split) {
        // Rounded up, so the first part is never the shorter one: 7 bytes would split into 4 and
        // 3.
        const long half = long(img.size() + 1) / 2;
        ASSERT_TRUE(media_test::writeFileAt(deep, "game.xci", Bytes(img.begin(), img.begin() + half)));
        ASSERT_TRUE(media_test::writeFileAt(deep, "game.xci1", Bytes(img.begin() + half, img.end())));
    } else {
        ASSERT_TRUE(media_test::writeFileAt(deep, "game.xci", img));
    }
    auto longPaths = [&](const std::vector<std::string>& in) {
        std::vector<std::string> args;
        for (const std::string& a : in) {
            args.push_back(a == "IMAGE" ? rel + "game.xci" : a == "OUT" ? rel + "out.xci" : a);
        }
        return args;
    };
    const Result r = carddump(longPaths(c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << r.out << r.err;
    if (!c.then.empty()) {
        const Result t = carddump(longPaths(c.then));
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_NE(t.out.find(", trimmed (valid data end " + std::to_string(end) + ")"), std::string::npos)
            << t.out;
    }
    ::close(deep);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, LongPath,
    ::testing::Values(
        LongPathCase{"InfoOfASplitImage", true, {"info", "IMAGE", "--json"}, 0, "game.xci1\""},
        LongPathCase{"CheckOfASplitImage", true, {"check", "IMAGE"}, 0, "game.xci: OK"},
        LongPathCase{
            "TrimToAnOutput", false, {"trim", "IMAGE", "-o", "OUT"}, 0, "trimmed to", {"check", "OUT"}},
        LongPathCase{
            "TrimInPlace", false, {"trim", "IMAGE", "--in-place"}, 0, "trimmed in place", {"check", "IMAGE"}},
        LongPathCase{
            "TrimOfASplitImage", true, {"trim", "IMAGE", "-o", "OUT"}, 0, "trimmed to", {"check", "OUT"}}),
    testsupport::caseName);

} // namespace
} // namespace images_test
