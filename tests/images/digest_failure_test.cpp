// When libcrypto cannot compute a digest (here: no provider offers SHA-256, MD5 or SHA-1), every image
// command that hashes says so and ends with status 2: never a verdict over unhashed bytes, never an abort.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

struct Hashing {
    const char* name;
    std::vector<std::string> args;
    const char* written; ///< the file or directory the command writes to ("" for none)
};

const Hashing kHashing[] = {
    {"Check", {"check", "game.xci"}, ""},
    {"Extract", {"extract", "game.xci", "-o", "out"}, "out"},
    {"Trim", {"trim", "game.xci", "-o", "t.xci"}, "t.xci"},
};

using testsupport::PrintTo;

class DigestFailure : public ImageToolTest, public ::testing::WithParamInterface<Hashing> {};

TEST_P(DigestFailure, IsReportedWithStatus2) {
    writeBytes(dir / "game.xci", sampleImage());
    // A configuration that loads only libcrypto's null provider: no digest can start.
    writeBytes(dir / "null.cnf", [] {
        const std::string c = "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n"
                              "[null]\nactivate = 1\n";
        return Bytes(c.begin(), c.end());
    }());
    ASSERT_EQ(::setenv("OPENSSL_CONF", (dir / "null.cnf").c_str(), 1), 0);
    const Result r = carddump(GetParam().args);
    ::unsetenv("OPENSSL_CONF");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("digest"), std::string::npos) << r.err;
    // Nothing is published: no output file, and no file in an output directory.
    if (*GetParam().written != '\0') {
        const fs::path out = dir / GetParam().written;
        EXPECT_FALSE(fs::is_regular_file(out));
        for (const auto& [path, bytes] : treeUnder(out)) {
            EXPECT_EQ(path.back(), '/') << path << " (" << bytes.size() << " bytes) written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ImageTool, DigestFailure, ::testing::ValuesIn(kHashing), testsupport::caseName);

} // namespace
} // namespace images_test
