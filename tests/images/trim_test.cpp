// carddump trim, on every form it takes (one file, parts of each naming, a key area in front): the trimmed
// image passes check and pads back to the original; every refusal leaves every file as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/cases.h"
#include "support/images_support.h"
#include "support/trim_forms.h"

namespace images_test {
namespace {

constexpr size_t kPadding = 0x50000; ///< more than two of kTrimPart: whole parts follow the data end

/// The sample image as an untrimmed dump: padded with 0xFF past its valid data end.
Bytes untrimmed() {
    Bytes img = sampleImage();
    img.resize(img.size() + kPadding, 0xFF);
    return img;
}

using Trim = ImageToolTest;

class TrimForm : public ImageToolTest, public ::testing::WithParamInterface<FormCase> {};

// -o writes the image's bytes up to the data end (a key area in front kept), and changes nothing; the copy
// passes check and pads back to the original.
TEST_P(TrimForm, OutputIsTheTrimmedBytes) {
    const TrimImage img = storeTrimForm(dir, GetParam(), untrimmed());
    const size_t end = img.keyArea + Layout{untrimmed()}.dataEnd();
    const Files before = filesIn(img.partsDir());
    const Result r = carddump({"trim", img.path, "-o", "out.xci"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, img.path + ": trimmed to " + std::to_string(end) + " bytes in out.xci (" +
                         std::to_string(kPadding) + " bytes of 0xFF removed)\n");
    Files after = filesIn(img.partsDir());
    after.erase("out.xci");
    EXPECT_TRUE(after == before); // the input is never changed without --in-place
    Bytes out = readBytes(dir / "out.xci");
    EXPECT_EQ(out, Bytes(img.bytes.begin(), img.bytes.begin() + long(end)));
    const Result c = carddump({"check", "out.xci", "--json"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.json()["state"], "trimmed");
    out.resize(img.bytes.size(), 0xFF);
    EXPECT_EQ(out, img.bytes);
}

// --in-place removes the parts wholly past the data end and cuts the one holding it: what is left is the
// trimmed bytes, with no part left over, and passes check; a second run finds nothing to do.
TEST_P(TrimForm, InPlaceLeavesTheTrimmedBytes) {
    const FormCase& form = GetParam();
    const TrimImage img = storeTrimForm(dir, form, untrimmed());
    const size_t end = img.keyArea + Layout{untrimmed()}.dataEnd();
    Result r = carddump({"trim", img.path, "--in-place"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, img.path + ": trimmed in place to " + std::to_string(end) + " bytes (" +
                         std::to_string(kPadding) + " bytes of 0xFF removed)\n");
    const size_t kept = form.partSize ? (end + form.partSize - 1) / form.partSize : 1;
    if (form.partSize) {
        ASSERT_LT(kept, img.parts.size()) << "no part lies wholly past the data end";
    }
    std::vector<std::string> expected;
    Bytes now;
    for (size_t n = 0; n < kept; n++) {
        expected.push_back(partNameIn(form.naming, n));
        const Bytes part = readBytes(img.partsDir() / expected.back());
        now.insert(now.end(), part.begin(), part.end());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(img.partsDir()), expected);
    EXPECT_EQ(now, Bytes(img.bytes.begin(), img.bytes.begin() + long(end)));
    const Result c = carddump({"check", img.path, "--json"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.json()["state"], "trimmed");
    r = carddump({"trim", img.path, "--in-place"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, img.path + ": already trimmed (" + std::to_string(end) + " bytes), nothing to do\n");
}

INSTANTIATE_TEST_SUITE_P(ImageTool, TrimForm, ::testing::ValuesIn(kTrimForms), testsupport::caseName);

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

class TrimRefuses : public ImageToolTest,
                    public ::testing::WithParamInterface<std::tuple<Refusal, FormCase>> {};

// In every form: a byte past the data end in any part that is not 0xFF, and every other reason, refuse
// both ways with no OUT and no part cut.
TEST_P(TrimRefuses, WritesNothingAndChangesNothing) {
    const auto& [refusal, form] = GetParam();
    Bytes card = untrimmed();
    refusal.apply(card);
    const TrimImage img = storeTrimForm(dir, form, card);
    const Files before = filesIn(img.partsDir());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"trim", img.path, "-o", "out.xci"}, {"trim", img.path, "--in-place"}}) {
        const Result r = carddump(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(refusal.mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.xci"));
        EXPECT_TRUE(filesIn(img.partsDir()) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, TrimRefuses,
    ::testing::Combine(
        ::testing::Values(
            Refusal{"DataPastTheEnd", [](Bytes& b) { b[b.size() - kPadding + 5] = 0; }, "not all 0xFF"},
            Refusal{"LastBytePastTheEnd", [](Bytes& b) { b.back() = 0xFE; }, "not all 0xFF"},
            Refusal{"Incomplete", [](Bytes& b) { b.erase(b.end() - long(kPadding + 0x200), b.end()); },
                    "incomplete"},
            Refusal{"BrokenFileHash", [](Bytes& b) { b[Layout{b}.fileData(2, 1)] ^= 1; }, "secure/meta"},
            Refusal{"BrokenRootHash", [](Bytes& b) { b[0x150] ^= 1; }, "root"},
            Refusal{"NotACard", [](Bytes& b) { b[0x100] = 'X'; }, "not a card image"}),
        ::testing::ValuesIn(kTrimForms)),
    testsupport::caseName);

// A partition image has no data end to cut at.
TEST_F(Trim, APartitionImageIsRefused) {
    const Bytes img = untrimmed();
    writeBytes(dir / "secure.bin", Bytes(img.begin() + long(Layout{img}.partition(2)), img.end()));
    const Result r = carddump({"trim", "secure.bin", "-o", "out.xci"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "carddump: secure.bin: not trimmed, not a card image: a partition image, which has no valid "
              "data end\n");
    EXPECT_FALSE(fs::exists(dir / "out.xci"));
}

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
                      BadOutput{"TheNextPartOfAnXcImage",
                                [](const fs::path& d) { fs::rename(d / "game.xci", d / "game.xc0"); },
                                {"trim", "game.xc0", "-o", "game.xc1"},
                                "would be read as a part of game.xc0"},
                      BadOutput{"APartInTheFolder",
                                [](const fs::path& d) {
                                    fs::create_directory(d / "f");
                                    fs::rename(d / "game.xci", d / "f/00");
                                },
                                {"trim", "f", "-o", "f/03"},
                                "would be read as a part of f/00"},
                      BadOutput{"AnOutputWithAPartBesideIt",
                                [](const fs::path& d) { writeBytes(d / "sub/out.xci1", Bytes(0x200, 0xFF)); },
                                {"trim", "game.xci", "-o", "sub/out.xci"},
                                "sub/out.xci1 exists"},
                      BadOutput{"AnXcOutputWithAPartBesideIt",
                                [](const fs::path& d) { writeBytes(d / "sub/out.xc1", Bytes(0x200, 0xFF)); },
                                {"trim", "game.xci", "-o", "sub/out.xc0"},
                                "sub/out.xc1 exists"},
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
