// carddump trim: the trimmed image passes check and pads back to the original; every refusal leaves every
// file as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/images_support.h"
#include "support/cases.h"

namespace images_test {
namespace {

constexpr size_t kPadding = 0x30000;

/// The sample image as an untrimmed dump: padded with 0xFF past its valid data end.
Bytes untrimmed() {
    Bytes img = sampleImage();
    img.resize(img.size() + kPadding, 0xFF);
    return img;
}

using Trim = ImageToolTest;

TEST_F(Trim, OutputIsTrimmedChecksAndPadsBackToTheOriginal) {
    const Bytes img = untrimmed();
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"trim", "game.xci", "-o", "out.xci"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir / "game.xci"), img); // the input is never changed without --in-place
    Bytes out = readBytes(dir / "out.xci");
    EXPECT_EQ(out.size(), Layout{img}.dataEnd());
    const Result c = carddump({"check", "out.xci", "--json"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.json()["state"], "trimmed");
    out.resize(img.size(), 0xFF);
    EXPECT_EQ(out, img);
}

TEST_F(Trim, InPlaceTruncatesAndASplitImageBecomesOneFile) {
    const Bytes img = untrimmed();
    const size_t cut = 0x20000;
    writeBytes(dir / "game.xci", Bytes(img.begin(), img.begin() + long(cut)));
    writeBytes(dir / "game.xci1", Bytes(img.begin() + long(cut), img.end()));
    // The parts are far smaller than the tool's, so check calls them stale; trim refuses them alike.
    EXPECT_EQ(carddump({"trim", "game.xci", "-o", "one.xci"}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "one.xci"));

    writeBytes(dir / "whole.xci", img);
    Result r = carddump({"trim", "whole.xci", "--in-place"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / "whole.xci"), Layout{img}.dataEnd());
    EXPECT_EQ(carddump({"check", "whole.xci"}).status, 0);
    r = carddump({"trim", "whole.xci", "--in-place"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("already trimmed"), std::string::npos) << r.out;
}

struct Refusal {
    const char* name;
    std::function<void(Bytes&)> apply;
    const char* mentions;
};

using testsupport::PrintTo;

class TrimRefuses : public ImageToolTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TrimRefuses, WritesNothingAndChangesNothing) {
    Bytes img = untrimmed();
    GetParam().apply(img);
    writeBytes(dir / "game.xci", img);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"trim", "game.xci", "-o", "out.xci"}, {"trim", "game.xci", "--in-place"}}) {
        const Result r = carddump(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.xci"));
        EXPECT_EQ(readBytes(dir / "game.xci"), img);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, TrimRefuses,
    ::testing::Values(
        Refusal{"DataPastTheEnd", [](Bytes& b) { b[b.size() - kPadding + 5] = 0; }, "not all 0xFF"},
        Refusal{"LastBytePastTheEnd", [](Bytes& b) { b.back() = 0xFE; }, "not all 0xFF"},
        Refusal{"Incomplete", [](Bytes& b) { b.erase(b.end() - long(kPadding + 0x200), b.end()); },
                "incomplete"},
        Refusal{"BrokenFileHash", [](Bytes& b) { b[Layout{b}.fileData(2, 1)] ^= 1; }, "secure/meta"},
        Refusal{"BrokenRootHash", [](Bytes& b) { b[0x150] ^= 1; }, "root"},
        Refusal{"NotACard", [](Bytes& b) { b[0x100] = 'X'; }, "not a card image"}),
    testsupport::caseName);

/// A trim that must not run: its arguments and what the directory holds besides game.xci.
struct BadOutput {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::vector<std::string> args;
    const char* mentions;
};

class TrimBadOutput : public ImageToolTest, public ::testing::WithParamInterface<BadOutput> {};

// Status 2, and every file stays as it was: none is written, none is changed.
TEST_P(TrimBadOutput, IsRefusedAndChangesNothing) {
    writeBytes(dir / "game.xci", untrimmed());
    fs::create_directory(dir / "sub");
    GetParam().setup(dir);
    auto everything = [&] {
        std::map<std::string, Bytes> files;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            files[e.path().string()] = e.is_regular_file() ? readBytes(e.path()) : Bytes{};
        }
        return files;
    };
    const std::map<std::string, Bytes> before = everything();
    const Result r = carddump(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
    EXPECT_EQ(everything(), before);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, TrimBadOutput,
    ::testing::Values(BadOutput{"TheImagesNextPart",
                                [](const fs::path&) {},
                                {"trim", "game.xci", "-o", "game.xci1"},
                                "would be read as a part of game.xci"},
                      BadOutput{"TheImagesNextPartByAnotherPath",
                                [](const fs::path&) {},
                                {"trim", "game.xci", "-o", "sub/../game.xci1"},
                                "would be read as a part of game.xci"},
                      BadOutput{"TheImageItself",
                                [](const fs::path&) {},
                                {"trim", "game.xci", "-o", "game.xci"},
                                "the image itself"},
                      BadOutput{"AHardLinkToTheImage",
                                [](const fs::path& d) { fs::create_hard_link(d / "game.xci", d / "sub/x"); },
                                {"trim", "game.xci", "-o", "sub/x"},
                                "the image itself"},
                      BadOutput{"APartOfTheImage",
                                [](const fs::path& d) { writeBytes(d / "game.xci1", Bytes(0x200, 0xFF)); },
                                {"trim", "game.xci", "-o", "game.xci1"},
                                "a part of the image"},
                      BadOutput{"AnOutputWithAPartBesideIt",
                                [](const fs::path& d) { writeBytes(d / "sub/out.xci1", Bytes(0x200, 0xFF)); },
                                {"trim", "game.xci", "-o", "sub/out.xci"},
                                "sub/out.xci1 exists"},
                      BadOutput{"AnImageThatWouldBeReadAsAPartOfTheOutput",
                                [](const fs::path& d) { fs::rename(d / "game.xci", d / "sub/t.xci1"); },
                                {"trim", "sub/t.xci1", "-o", "sub/t.xci"},
                                "sub/t.xci1 exists"},
                      BadOutput{"OutputAndInPlaceTogether",
                                [](const fs::path&) {},
                                {"trim", "game.xci", "-o", "out.xci", "--in-place"},
                                "-o OUT or --in-place, not both"}),
    testsupport::caseName);

// An image trimmed already: said so, with status 0; in place nothing changes, -o writes the same bytes.
TEST_F(Trim, AnImageTrimmedAlreadyIsSaidToBe) {
    Bytes img = untrimmed();
    img.resize(Layout{img}.dataEnd());
    writeBytes(dir / "game.xci", img);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"trim", "game.xci", "--in-place"}, {"trim", "game.xci", "-o", "out.xci"}}) {
        const Result r = carddump(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("game.xci: already trimmed (" + std::to_string(img.size()) + " bytes)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(readBytes(dir / "game.xci"), img);
    }
    EXPECT_EQ(readBytes(dir / "out.xci"), img);
}

TEST_F(Trim, ExistingOutputIsNeverOverwritten) {
    writeBytes(dir / "game.xci", untrimmed());
    writeBytes(dir / "out.xci", Bytes(10, 7));
    const Result r = carddump({"trim", "game.xci", "-o", "out.xci"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(readBytes(dir / "out.xci"), Bytes(10, 7));
}

} // namespace
} // namespace images_test
