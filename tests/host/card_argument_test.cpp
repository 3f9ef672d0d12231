// --card synthetic:SIZE[:SEED]: the sizes and seeds taken, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "host/card_argument.h"
#include "host/options.h"
#include "support/cases.h"

namespace hzn::host {
namespace {

using testsupport::PrintTo;

struct GoodCase {
    const char* name;
    const char* arg;
    u64 size;
    u16 seed;
};

const GoodCase kGood[] = {
    {"gibibytes", "synthetic:6G", 6ull << 30, 1},
    {"lower case unit and a seed", "synthetic:29g:7", 29ull << 30, 7},
    {"mebibytes", "synthetic:1M", 1ull << 20, 1},
    {"kibibytes", "synthetic:4096K:0", 4ull << 20, 0},
    {"bytes", "synthetic:1048576:65535", 1ull << 20, 65535},
    {"the largest: the full image of a 32 GB card", "synthetic:30464M", 30464ull << 20, 1},
};

class SyntheticArgument : public testing::TestWithParam<GoodCase> {};

TEST_P(SyntheticArgument, TakesSizeAndSeed) {
    std::string why;
    const auto s = parseSyntheticCard(GetParam().arg, why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->size, GetParam().size);
    EXPECT_EQ(s->seed, GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(Good, SyntheticArgument, testing::ValuesIn(kGood), testsupport::caseName);

struct BadCase {
    const char* name;
    const char* arg;
    const char* says;
};

const BadCase kBad[] = {
    {"no size", "synthetic:", "SIZE must be a number"},
    {"unknown unit", "synthetic:6X", "SIZE must be a number"},
    {"two units", "synthetic:6GG", "SIZE must be a number"},
    {"unit alone", "synthetic:G", "SIZE must be a number"},
    {"sign", "synthetic:+6G", "SIZE must be a number"},
    {"blank", "synthetic: 6G", "SIZE must be a number"},
    {"fraction", "synthetic:1.5G", "SIZE must be a number"},
    {"overflowing", "synthetic:99999999999999999999G", "SIZE must be a number"},
    {"overflowing with a unit", "synthetic:999999999999G", "SIZE must be from 1M to 30464M"},
    {"too small", "synthetic:1023K", "SIZE must be from 1M to 30464M"},
    {"zero", "synthetic:0", "SIZE must be from 1M to 30464M"},
    {"too large", "synthetic:33G", "SIZE must be from 1M to 30464M"},
    {"more than a 32 GB card holds", "synthetic:31943820288", "SIZE must be from 1M to 30464M"},
    {"32 GiB", "synthetic:32G", "SIZE must be from 1M to 30464M"},
    {"not whole media units", "synthetic:1048577", "multiple of 512"},
    {"empty seed", "synthetic:6G:", "SEED must be a number from 0 to 65535"},
    {"seed too large", "synthetic:6G:65536", "SEED must be a number from 0 to 65535"},
    {"negative seed", "synthetic:6G:-1", "SEED must be a number from 0 to 65535"},
    {"a third field", "synthetic:6G:1:2", "SEED must be a number from 0 to 65535"},
};

class SyntheticArgumentRefused : public testing::TestWithParam<BadCase> {};

// Refused when the options are read (status 2, before anything starts), with the argument escaped.
TEST_P(SyntheticArgumentRefused, WhenTheOptionsAreRead) {
    std::string why;
    EXPECT_FALSE(parseSyntheticCard(GetParam().arg, why));
    EXPECT_NE(why.find(GetParam().says), std::string::npos) << why;
    std::string err;
    const std::vector<std::string> args = {"--card", GetParam().arg};
    EXPECT_FALSE(parseOptions(args, err));
    EXPECT_EQ(err, "bad card '" + std::string(GetParam().arg) + "': " + why);
}

INSTANTIATE_TEST_SUITE_P(Bad, SyntheticArgumentRefused, testing::ValuesIn(kBad), testsupport::caseName);

TEST(SyntheticArgument, ControlCharactersInARefusedOneAreEscaped) {
    std::string err;
    const std::vector<std::string> args = {"--card", "synthetic:\x1b[2J"};
    EXPECT_FALSE(parseOptions(args, err));
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_NE(err.find("\\x1b[2J"), std::string::npos) << err;
}

TEST(SyntheticArgument, MakesASoundCardOfThatSize) {
    std::string err;
    const auto card = openCardArgument("synthetic:3M:9", err);
    ASSERT_TRUE(card) << err;
    EXPECT_EQ(card->storageSize(0) + card->storageSize(1), 3u << 20);
    std::shared_ptr<os::FileSystem> secure;
    ASSERT_EQ(card->openFileSystem(2, secure), 0u);
    std::vector<os::DirEntry> files;
    ASSERT_EQ(secure->listDirectory("", files), 0u);
    ASSERT_EQ(files.size(), 1u);
    // The secure partition's file is what the storage holds behind the partition header.
    std::unique_ptr<os::File> f;
    ASSERT_EQ(secure->openFile(files[0].name, os::OpenRead, f), 0u);
    std::vector<u8> fromFile(4096), fromStorage(4096);
    u64 got = 0;
    ASSERT_EQ(f->read(files[0].size - 4096, fromFile, got), 0u);
    ASSERT_EQ(card->readStorage(1, card->storageSize(1) - 4096, fromStorage), 0u);
    EXPECT_EQ(fromFile, fromStorage);
}

} // namespace
} // namespace hzn::host
