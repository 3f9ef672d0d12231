// Every form an image takes on disk, opened as one: the bytes read through file() and card() against the
// bytes written, the parts named, the analysis of the card or of the one partition (its offsets read back
// as the files' bytes), and what info and check make of each form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "images/card/card_checks.h"
#include "images/commands/image_check.h"
#include "images/commands/image_info.h"
#include "images/reading/image_source.h"
#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

namespace tool = cardimages;

/// What the image holds.
enum class Content { Card, KeyAreaCard, Partition };
/// How it is stored: one file, or three parts named as this tool, as other dumpers (.xc0) or as the
/// folder form names them.
enum class Storage { Single, Numbered, Xc, Folder };

struct FormCase {
    const char* name;
    Content content;
    Storage storage;
};

using testsupport::PrintTo;

const std::vector<tool::FileInfo> kPartitionFiles = {
    {"program.dat", 0, 300000, 0x200}, {"meta", 0, 700, 0x200}, {"empty", 0, 0, 0}};

Bytes fileBytes(const std::string& name) {
    return name == "program.dat" ? fixtures::noise(300000, 4)
           : name == "meta"      ? fixtures::noise(700, 5)
                                 : Bytes{};
}

Bytes partitionImage() {
    std::vector<fixtures::XciFile> files;
    for (const tool::FileInfo& f : kPartitionFiles) {
        files.push_back({f.name, fileBytes(f.name)});
    }
    return fixtures::buildHfs0(files);
}

Bytes contentOf(Content c) {
    switch (c) {
    case Content::Card:
        return sampleImage();
    case Content::KeyAreaCard: {
        Bytes b = fixtures::noise(0x1000, 77);
        const Bytes card = sampleImage();
        b.insert(b.end(), card.begin(), card.end());
        return b;
    }
    case Content::Partition:
        break;
    }
    return partitionImage();
}

/// The names of the parts of `storage`, first to last (the folder's inside the folder game.xci).
std::vector<std::string> partNames(Storage s) {
    switch (s) {
    case Storage::Single:
        return {"game.xci"};
    case Storage::Numbered:
        return {"game.xci", "game.xci1", "game.xci2"};
    case Storage::Xc:
        return {"game.xc0", "game.xc1", "game.xc2"};
    case Storage::Folder:
        break;
    }
    return {"00", "01", "02"};
}

std::vector<uint8_t> readAll(hzn::format::ByteSource& src) {
    std::vector<uint8_t> b(src.size());
    EXPECT_TRUE(src.readAt(0, b));
    return b;
}

class ImageForms : public ImageToolTest, public ::testing::WithParamInterface<FormCase> {
  protected:
    void SetUp() override {
        bytes = contentOf(GetParam().content);
        const std::vector<std::string> names = partNames(GetParam().storage);
        const fs::path partDir = GetParam().storage == Storage::Folder ? dir / "game.xci" : dir;
        fs::create_directories(partDir);
        // Three parts of one size but the last, the first holding the card header (and the key area),
        // cut at offsets of no alignment inside the card's data.
        const size_t third = (bytes.size() + 2) / 3;
        const size_t cuts[] = {0, names.size() == 1 ? bytes.size() : third, 2 * third, bytes.size()};
        for (size_t i = 0; i < names.size(); i++) {
            const size_t end = i + 1 == names.size() ? bytes.size() : cuts[i + 1];
            writeBytes(partDir / names[i], Bytes(bytes.begin() + long(cuts[i]), bytes.begin() + long(end)));
            shown.push_back((partDir / names[i]).string());
        }
        path = GetParam().storage == Storage::Folder ? (dir / "game.xci").string() : shown.front();
    }

    uint64_t keyArea() const { return GetParam().content == Content::KeyAreaCard ? 0x1000 : 0; }

    Bytes bytes;
    std::vector<std::string> shown;
    std::string path;
};

void expectSource(tool::ImageSource& src, const Bytes& bytes, uint64_t keyArea, tool::ImageKind kind,
                  const std::vector<std::string>& shown) {
    EXPECT_EQ(src.kind(), kind);
    EXPECT_EQ(src.keyArea(), keyArea);
    std::vector<std::string> parts;
    for (const tool::ImagePart& p : src.parts()) {
        parts.push_back(p.path);
    }
    EXPECT_EQ(parts, shown);
    EXPECT_EQ(readAll(src.file()), bytes);
    EXPECT_EQ(readAll(src.card()), Bytes(bytes.begin() + long(keyArea), bytes.end()));
    // A read across the part boundaries and the key area's end.
    if (bytes.size() > 0x3000) {
        std::vector<uint8_t> b(0x2000);
        ASSERT_TRUE(src.card().readAt(0x1000, b));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + long(keyArea + 0x1000)));
    }
    EXPECT_EQ(src.file().readError(), "");
}

TEST_P(ImageForms, ReadAsOneImageWithItsCardOrPartitionAnalysed) {
    const tool::ImageKind kind =
        GetParam().content == Content::Partition ? tool::ImageKind::Partition : tool::ImageKind::Card;
    tool::ImageSource src;
    std::string err;
    ASSERT_TRUE(src.open(path, err)) << err;
    expectSource(src, bytes, keyArea(), kind, shown);
    EXPECT_EQ(src.location().path, path);

    // Opened again from where the first open found it: the same image.
    tool::ImageSource again;
    ASSERT_TRUE(again.open(src.location(), err)) << err;
    expectSource(again, bytes, keyArea(), kind, shown);

    tool::CardAnalysis a;
    ASSERT_TRUE(tool::analyzeImage(src, a, err)) << err;
    EXPECT_EQ(a.kind, kind);
    EXPECT_EQ(a.keyArea, keyArea());
    EXPECT_EQ(a.imageSize, bytes.size() - keyArea());
    for (const tool::Check& c : a.checks) {
        EXPECT_TRUE(c.ok) << c.what << ": " << c.detail;
    }
    std::set<std::string> hashed;
    for (const tool::Check& c : tool::checkRegionsByReading(src.card(), a.regions)) {
        EXPECT_TRUE(c.ok) << c.what << ": " << c.detail;
        hashed.insert(c.what);
    }
    // The file's bytes lie at the offset the analysis gives, in card().
    auto expectFileAt = [&](const tool::FileInfo& f, const Bytes& want) {
        std::vector<uint8_t> got(f.size);
        ASSERT_TRUE(src.card().readAt(f.offset, got)) << f.name;
        EXPECT_EQ(got, want) << f.name;
    };
    if (kind == tool::ImageKind::Card) {
        ASSERT_TRUE(a.header.has_value());
        ASSERT_EQ(a.partitions.size(), 3u);
        EXPECT_EQ(a.partitions[2].name, "secure");
        ASSERT_EQ(a.partitions[2].files.size(), 2u);
        expectFileAt(a.partitions[2].files[0], fixtures::noise(300000, 4));
        EXPECT_EQ(hashed.count("secure/program.dat"), 1u);
        EXPECT_EQ(a.state, tool::SizeState::Trimmed);
        EXPECT_EQ(a.certificate, tool::CertificateState::Present);
    } else {
        EXPECT_FALSE(a.header.has_value());
        ASSERT_EQ(a.partitions.size(), 1u);
        const tool::PartitionInfo& p = a.partitions[0];
        EXPECT_EQ(p.name, "partition");
        EXPECT_EQ(p.size, bytes.size());
        EXPECT_EQ(p.problem, "");
        ASSERT_EQ(p.files.size(), kPartitionFiles.size());
        for (size_t i = 0; i < p.files.size(); i++) {
            EXPECT_EQ(p.files[i].name, kPartitionFiles[i].name);
            EXPECT_EQ(p.files[i].hashedSize, kPartitionFiles[i].hashedSize);
            expectFileAt(p.files[i], fileBytes(p.files[i].name));
        }
        EXPECT_EQ(hashed,
                  (std::set<std::string>{"partition/program.dat", "partition/meta", "partition/empty"}));
        EXPECT_EQ(a.checks.at(0).what, "partition");
    }
}

TEST_P(ImageForms, InfoShowsTheFormAndEveryPartition) {
    std::ostringstream out, err;
    ASSERT_EQ(tool::runInfo(path, true, true, out, err), 0) << err.str();
    const nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["path"], path);
    EXPECT_EQ(doc["parts"], nlohmann::json(shown));
    EXPECT_EQ(doc["size"], bytes.size());
    EXPECT_EQ(doc["key_area"], keyArea() != 0);
    std::vector<std::string> partitions;
    for (const auto& p : doc["partitions"]) {
        partitions.push_back(p["name"]);
    }
    std::ostringstream text, textErr;
    ASSERT_EQ(tool::runInfo(path, false, true, text, textErr), 0) << textErr.str();
    EXPECT_EQ(text.str().find("key area: 0x1000 bytes in front of the card header") != std::string::npos,
              keyArea() != 0)
        << text.str();
    if (GetParam().content == Content::Partition) {
        EXPECT_EQ(doc["kind"], "partition image");
        EXPECT_EQ(partitions, std::vector<std::string>{"partition"});
        EXPECT_EQ(doc["partitions"][0]["files"].size(), kPartitionFiles.size());
        EXPECT_FALSE(doc.contains("header"));
        EXPECT_NE(text.str().find("kind: partition image"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("  partition: " + std::to_string(bytes.size()) + " bytes, 3 files\n"),
                  std::string::npos)
            << text.str();
        EXPECT_NE(text.str().find("program.dat"), std::string::npos) << text.str();
    } else {
        EXPECT_EQ(doc["kind"], "card image");
        EXPECT_EQ(partitions, (std::vector<std::string>{"update", "normal", "secure"}));
        EXPECT_EQ(doc["state"], "trimmed");
        EXPECT_EQ(doc["valid_data_end"], bytes.size() - keyArea());
        EXPECT_EQ(text.str().find("kind:"), std::string::npos) << text.str();
    }
}

class CardNamings : public ImageForms {};

// check reads a card image in every naming of its parts as the one image.
TEST_P(CardNamings, CheckPassesIt) {
    writeBytes(dir / "whole", bytes);
    std::ostringstream out, err;
    tool::CheckOptions opts;
    opts.format = tool::CheckFormat::Json;
    opts.quiet = true;
    opts.jobs = 1;
    EXPECT_EQ(tool::runCheck({path}, opts, out, err), 0) << out.str() << err.str();
    const nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["parts"], nlohmann::json(shown));
    EXPECT_EQ(doc["digests"]["md5"], sumOf("md5sum", dir / "whole"));
}

// The plain cards first: CardNamings takes those four.
const FormCase kForms[] = {
    {"Single", Content::Card, Storage::Single},
    {"NumberedParts", Content::Card, Storage::Numbered},
    {"XcParts", Content::Card, Storage::Xc},
    {"Folder", Content::Card, Storage::Folder},
    {"KeyArea", Content::KeyAreaCard, Storage::Single},
    {"KeyAreaXcParts", Content::KeyAreaCard, Storage::Xc},
    {"KeyAreaFolder", Content::KeyAreaCard, Storage::Folder},
    {"Partition", Content::Partition, Storage::Single},
    {"PartitionNumberedParts", Content::Partition, Storage::Numbered},
};

INSTANTIATE_TEST_SUITE_P(ImageTool, ImageForms, ::testing::ValuesIn(kForms), testsupport::caseName);
INSTANTIATE_TEST_SUITE_P(ImageTool, CardNamings, ::testing::ValuesIn(std::span(kForms).first(4)),
                         testsupport::caseName);

struct PartitionDamage {
    const char* name;
    std::function<void(Bytes&)> apply;
    std::set<std::string> failing; ///< every check that fails
    const char* detail;            ///< in the first failure's detail
};

/// Entry `i` of the partition image's header.
size_t entryAt(size_t i) {
    return 0x10 + 0x40 * i;
}

class PartitionImageDamage : public ImageToolTest, public ::testing::WithParamInterface<PartitionDamage> {};

// A partition image's header is outside input as the card's partition headers are: every count, offset,
// size and name is checked against the header and the file, entries that share bytes fail, and each file's
// hashed region is checked.
TEST_P(PartitionImageDamage, FailsTheCheckNamed) {
    Bytes img = partitionImage();
    GetParam().apply(img);
    writeBytes(dir / "secure.bin", img);
    tool::ImageSource src;
    std::string err;
    ASSERT_TRUE(src.open((dir / "secure.bin").string(), err)) << err;
    ASSERT_EQ(src.kind(), tool::ImageKind::Partition);
    tool::CardAnalysis a;
    ASSERT_TRUE(tool::analyzeImage(src, a, err)) << err;
    std::vector<tool::Check> checks = a.checks;
    for (tool::Check& c : tool::checkRegionsByReading(src.card(), a.regions)) {
        checks.push_back(std::move(c));
    }
    std::set<std::string> failed;
    std::string detail;
    for (const tool::Check& c : checks) {
        if (!c.ok) {
            failed.insert(c.what);
            detail += c.detail + "\n";
        }
    }
    EXPECT_EQ(failed, GetParam().failing) << detail;
    EXPECT_NE(detail.find(GetParam().detail), std::string::npos) << detail;
    // info says why it cannot list the partition, and check fails it.
    std::ostringstream out, infoErr;
    const int info = tool::runInfo((dir / "secure.bin").string(), false, true, out, infoErr);
    EXPECT_EQ(info, GetParam().failing.count("partition") ? 1 : 0) << out.str() << infoErr.str();
}

using testsupport::PrintTo;

INSTANTIATE_TEST_SUITE_P(
    ImageTool, PartitionImageDamage,
    ::testing::Values(
        PartitionDamage{"HashedBytesOfAFile",
                        [](Bytes& b) { b[b.size() - 700 - 300000 + 0x1FF] ^= 1; },
                        {"partition/program.dat"},
                        "SHA-256 differs"},
        PartitionDamage{"FileRunsPastTheEnd",
                        [](Bytes& b) { b.erase(b.end() - 100, b.end()); },
                        {"partition"},
                        "lies outside the partition"},
        PartitionDamage{"FilesShareBytes",
                        [](Bytes& b) { fixtures::put64(b, entryAt(1), 0x100); },
                        {"partition/program.dat", "partition/meta"},
                        "overlaps that of partition/"},
        PartitionDamage{"NameDotDot",
                        [](Bytes& b) {
                            const size_t strings = entryAt(3);
                            std::memcpy(b.data() + strings + le32(b, entryAt(1) + 0x10), "..\0", 3);
                        },
                        {"partition"},
                        "is not allowed"},
        PartitionDamage{"NameOutsideTheStringTable",
                        [](Bytes& b) { fixtures::put32(b, entryAt(2) + 0x10, le32(b, 8)); },
                        {"partition"},
                        "lies outside the string table"},
        PartitionDamage{"NameWithoutItsNul",
                        [](Bytes& b) {
                            // The last name runs on over the table's padding to its end.
                            const size_t strings = entryAt(3), size = le32(b, 8);
                            const size_t last = le32(b, entryAt(2) + 0x10);
                            std::memset(b.data() + strings + last, 'x', size - last);
                        },
                        {"partition"},
                        "not terminated"},
        PartitionDamage{"HashedRegionLargerThanTheFile",
                        [](Bytes& b) { fixtures::put32(b, entryAt(2) + 0x14, 0x10); },
                        {"partition/empty"},
                        "hashed region larger than the file"},
        PartitionDamage{"CountBeyondTheFile",
                        [](Bytes& b) { fixtures::put32(b, 4, 0xFFFFFFFF); },
                        {"partition"},
                        "do not fit the partition"},
        PartitionDamage{
            "HeaderCut", [](Bytes& b) { b.erase(b.begin() + 8, b.end()); }, {"partition"}, "truncated"}),
    testsupport::caseName);

/// The naming of parts after the first, for SplitImage's own guarantees.
struct NamingCase {
    const char* name;
    std::vector<std::string> parts; ///< the first in `dir`, or in the folder "f" for 00
    std::string next;               ///< the part that would follow the last
};

class PartNamings : public ImageToolTest, public ::testing::WithParamInterface<NamingCase> {};

// Whatever the naming, a part that appears after the last while the image is read is a change, and a list
// of parts that the naming would not give is refused before anything is opened.
TEST_P(PartNamings, ANewPartIsAChangeAndAForeignListIsRefused) {
    const bool folder = GetParam().parts.front() == "00";
    const fs::path where = folder ? dir / "f" : dir;
    fs::create_directories(where);
    for (const std::string& p : GetParam().parts) {
        writeBytes(where / p, fixtures::noise(100, 1));
    }
    tool::SplitImage img;
    std::string err, why;
    ASSERT_TRUE(img.openParts(where.string(), GetParam().parts, err)) << err;
    EXPECT_EQ(img.size(), 100 * GetParam().parts.size());
    EXPECT_EQ(img.unchanged(why), tool::SplitImage::Outcome::Done) << why;
    writeBytes(where / GetParam().next, fixtures::noise(100, 1));
    EXPECT_EQ(img.unchanged(why), tool::SplitImage::Outcome::Changed);
    EXPECT_EQ(why, (where / GetParam().next).string() + " appeared while the image was being read");

    // Probing from the first part finds the new one too.
    tool::SplitImage probed;
    ASSERT_TRUE(probed.openSplit((where / GetParam().parts.front()).string(), err)) << err;
    EXPECT_EQ(probed.parts().size(), GetParam().parts.size() + 1);

    for (const std::vector<std::string>& foreign :
         {std::vector<std::string>{GetParam().parts.front(), "../" + GetParam().next},
          std::vector<std::string>{GetParam().parts.front(), GetParam().next}, std::vector<std::string>{}}) {
        tool::SplitImage refused;
        EXPECT_FALSE(refused.openParts(where.string(), foreign, err)) << testing::PrintToString(foreign);
    }
    // A listed part that is gone is an error, not the end of the image.
    fs::remove(where / GetParam().parts.back());
    tool::SplitImage gone;
    EXPECT_FALSE(gone.openParts(where.string(), GetParam().parts, err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, PartNamings,
    ::testing::Values(NamingCase{"Numbered", {"g.xci", "g.xci1"}, "g.xci2"},
                      NamingCase{"Xc", {"g.xc0", "g.xc1"}, "g.xc2"},
                      NamingCase{
                          "Folder", {"00", "01", "02", "03", "04", "05", "06", "07", "08", "09"}, "10"}),
    testsupport::caseName);

} // namespace
} // namespace images_test
