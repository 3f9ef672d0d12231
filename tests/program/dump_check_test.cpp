// Full image dumps of multi-GiB synthetic cards onto the memory SD card, verified as `carddump check`
// verifies any image: the card's headers and hashes hold, the FAT32 parts fit together, and a part left
// from another dump is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cardformat/card_layout.h"
#include "host/card_argument.h"
#include "images/card/image_verify.h"
#include "os/media/card_image.h"
#include "support/temp_dir.h"
#include "os/card.h"
#include "support/program_session.h"
#include "support/program_support.h"
#include "support/cases.h"

using namespace progtest;
namespace fs = std::filesystem;

namespace {

constexpr u64 kMiB = 1048576;
constexpr u64 kGiB = 1024 * kMiB;

/// The image files of a dump on the memory SD card, read as one image.
class SdImage : public hzn::format::ByteSource {
  public:
    SdImage(hzn::os::MemorySdCard& sd, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::unique_ptr<hzn::os::File> f;
            EXPECT_EQ(sd.openFile(programFile(name), hzn::os::OpenRead, f), 0u) << name;
            u64 size = 0;
            if (f) {
                f->getSize(size);
            }
            parts.push_back({name, size});
            files.push_back(std::move(f));
            size_ += size;
        }
    }
    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override {
        for (size_t i = 0; i < files.size() && !dst.empty(); ++i) {
            if (off >= parts[i].size) {
                off -= parts[i].size;
                continue;
            }
            u64 got = 0;
            const size_t n = size_t(std::min<u64>(dst.size(), parts[i].size - off));
            if (!files[i] || files[i]->read(off, dst.first(n), got) != 0 || got != n) {
                return false;
            }
            dst = dst.subspan(n);
            off = 0;
        }
        return dst.empty();
    }
    std::vector<cardimages::ImagePart> parts;

  private:
    std::vector<std::unique_ptr<hzn::os::File>> files;
    u64 size_ = 0;
};

/// Verifies an image as check does: every check passes, the image is trimmed and its certificate is `cert`.
/// Returns the verdict; `what` lists what was checked, in order.
cardimages::ImageVerdict expectSoundImage(SdImage& img, cardimages::CertificateState cert,
                                          std::vector<std::string>& what) {
    cardimages::ImageVerdict v;
    std::string err;
    EXPECT_TRUE(cardimages::verifyImage(img, 0, img.parts, {}, "", false, v, err)) << err;
    std::string failed;
    what.clear();
    for (const auto& check : v.checks) {
        what.push_back(check.what);
        if (!check.ok) {
            failed += check.what + ": " + check.detail + "\n";
        }
    }
    EXPECT_TRUE(v.ok) << failed;
    EXPECT_EQ(v.analysis.state, cardimages::SizeState::Trimmed);
    EXPECT_EQ(v.analysis.certificate, cert);
    return v;
}

struct DumpCheckCase {
    const char* name;
    int row;
    std::vector<std::string> files;
    bool staleToo; ///< also check the dump with a part of another dump behind it
};

using testsupport::PrintTo;

class DumpCheck : public testing::TestWithParam<DumpCheckCase> {};

TEST_P(DumpCheck, SyntheticCardDumpPassesCheck) {
    const DumpCheckCase& c = GetParam();
    hzn::os::SyntheticCardLayout layout;
    layout.partition0Size = kMiB;
    layout.partition1Size = 2 * kGiB;
    layout.seed = 5;
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.sd->options().fat32 = c.row >= 2;
    s.keys = keysToRow(c.row) + "A";
    s.run();
    ASSERT_NE(s.text.find("Done!"), std::string::npos) << s.text;

    SdImage img(*s.sd, c.files);
    std::vector<std::string> what;
    cardimages::ImageVerdict v = expectSoundImage(
        img, c.row % 2 == 1 ? cardimages::CertificateState::Blanked : cardimages::CertificateState::Present,
        what);
    std::string err;
    for (const char* w : {"header", "root", "update", "normal", "secure", "secure/pattern.bin"}) {
        EXPECT_NE(std::find(what.begin(), what.end(), w), what.end()) << w;
    }
    EXPECT_EQ(std::find(what.begin(), what.end(), "parts") != what.end(), c.files.size() > 1);

    // The same dump with a part left from another, longer one behind it.
    if (c.staleToo) {
        putFile(*s.sd, programFile("game.xci" + std::to_string(c.files.size())), std::vector<u8>(4096, 0xFF));
        std::vector<std::string> withStale = c.files;
        withStale.push_back("game.xci" + std::to_string(c.files.size()));
        SdImage stale(*s.sd, withStale);
        ASSERT_TRUE(cardimages::verifyImage(stale, 0, stale.parts, {}, "", false, v, err)) << err;
        EXPECT_FALSE(v.ok);
        ASSERT_FALSE(v.checks.empty());
        EXPECT_EQ(v.checks[0].what, "parts");
        EXPECT_NE(v.checks[0].detail.find(withStale.back() + " follows " + c.files.back()), std::string::npos)
            << v.checks[0].detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Program, DumpCheck,
                         testing::Values(DumpCheckCase{"Fat32", 2, {"game.xci", "game.xci1"}, true},
                                         DumpCheckCase{
                                             "Fat32WithoutCertificate", 3, {"game.xci", "game.xci1"}, false}),
                         testsupport::caseName);

} // namespace

namespace {

// The card --card synthetic:6G:7 inserts, dumped whole for a FAT32 SD card: split in parts that are one
// image which passes every check, its certificate the card's own.
TEST(DumpCheckSynthetic, CommandLineCardOfSixGiBPassesCheck) {
    std::string err;
    Session s;
    s.cards = {hzn::host::openCardArgument("synthetic:6G:7", err)};
    ASSERT_TRUE(s.cards[0]) << err;
    s.sd->options().fat32 = true;
    s.keys = keysToRow(2) + "A"; // the FAT32 dump with certificate
    s.run();
    ASSERT_NE(s.text.find("Done!"), std::string::npos) << s.text;
    std::vector<hzn::os::DirEntry> listed;
    ASSERT_EQ(s.sd->listDirectory(kProgramDir, listed), 0u);
    std::vector<std::string> names;
    for (const auto& e : listed) {
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"game.xci", "game.xci1", "game.xci2"}))
        << s.text; // 2 GiB parts

    SdImage img(*s.sd, names);
    EXPECT_EQ(img.size(), 6 * kGiB);
    std::vector<std::string> what;
    const cardimages::ImageVerdict v = expectSoundImage(img, cardimages::CertificateState::Present, what);
    ASSERT_TRUE(v.analysis.header);
    EXPECT_EQ(v.analysis.header->cardSize, 0xE0); // the smallest card that holds 6 GiB: 8 GB
}

struct SizeCodeCase {
    const char* name;
    const char* card;
    u8 code; ///< the smallest card whose full image (N x 952 MiB) holds the synthetic card
};

class DumpCheckSizeCode : public testing::TestWithParam<SizeCodeCase> {};

// A synthetic card takes the size code of the smallest card whose full image holds it, and its dump passes
// check; the same dump marked as a card one size smaller has data past that card's full image and fails.
TEST_P(DumpCheckSizeCode, SmallestCardWhoseFullImageHoldsIt) {
    std::string err;
    Session s;
    s.cards = {hzn::host::openCardArgument(GetParam().card, err)};
    ASSERT_TRUE(s.cards[0]) << err;
    s.keys = "A";
    s.run();
    ASSERT_NE(s.text.find("Done!"), std::string::npos) << s.text;
    {
        SdImage img(*s.sd, {"game.xci"});
        std::vector<std::string> what;
        const cardimages::ImageVerdict v = expectSoundImage(img, cardimages::CertificateState::Present, what);
        ASSERT_TRUE(v.analysis.header);
        EXPECT_EQ(v.analysis.header->cardSize, GetParam().code);
    }
    const auto* code =
        std::find_if(std::begin(hzn::format::kCardSizeCodes), std::end(hzn::format::kCardSizeCodes),
                     [](const auto& c) { return c.code == GetParam().code; });
    if (code == std::begin(hzn::format::kCardSizeCodes)) {
        return; // no smaller card
    }
    std::unique_ptr<hzn::os::File> f;
    ASSERT_EQ(s.sd->openFile(programFile("game.xci"), hzn::os::OpenRead | hzn::os::OpenWrite, f), 0u);
    const u8 smaller = (code - 1)->code;
    u64 written = 0;
    ASSERT_EQ(f->write(hzn::format::kCardSizeAt, std::span(&smaller, 1), written), 0u);
    f.reset();
    SdImage img(*s.sd, {"game.xci"});
    cardimages::ImageVerdict v;
    ASSERT_TRUE(cardimages::verifyImage(img, 0, img.parts, {}, "", false, v, err)) << err;
    EXPECT_FALSE(v.ok);
    ASSERT_FALSE(v.checks.empty());
    EXPECT_EQ(v.checks[0].what, "header");
    EXPECT_NE(
        v.checks[0].detail.find("lies beyond the full image of a " + std::string((code - 1)->name) + " card"),
        std::string::npos)
        << v.checks[0].detail;
}

INSTANTIATE_TEST_SUITE_P(Program, DumpCheckSizeCode,
                         testing::Values(SizeCodeCase{"FullImageOfOneGB", "synthetic:952M", 0xFA},
                                         SizeCodeCase{"OneGiB", "synthetic:1G", 0xF8},
                                         SizeCodeCase{"JustPastTwoGB", "synthetic:1905M", 0xF0}),
                         testsupport::caseName);

} // namespace

namespace {

/// Whether two sources hold the same bytes, compared in chunks.
bool sameBytes(hzn::format::ByteSource& a, hzn::format::ByteSource& b) {
    if (a.size() != b.size()) {
        return false;
    }
    std::vector<u8> x(8 * kMiB), y(8 * kMiB);
    for (u64 off = 0; off < a.size(); off += x.size()) {
        const size_t n = size_t(std::min<u64>(x.size(), a.size() - off));
        if (!a.readAt(off, std::span(x).first(n)) || !b.readAt(off, std::span(y).first(n)) ||
            !std::equal(x.begin(), x.begin() + long(n), y.begin())) {
            return false;
        }
    }
    return true;
}

/// A file of a card's file system as a source of bytes.
class FileBytes : public hzn::format::ByteSource {
  public:
    FileBytes(hzn::os::FileSystem& fs, const std::string& path) {
        EXPECT_EQ(fs.openFile(path, hzn::os::OpenRead, file_), 0u) << path;
        if (file_) {
            file_->getSize(size_);
        }
    }
    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override {
        u64 got = 0;
        return file_ && file_->read(off, dst, got) == 0 && got == dst.size();
    }

  private:
    std::unique_ptr<hzn::os::File> file_;
    u64 size_ = 0;
};

// A card directory of small files, empty files, nested directories and a 5 GiB sparse file: its full dump
// passes every check, the raw dumps of its two storage partitions are that image, and the image's files
// are the directory's, byte for byte.
TEST(DumpCheckCardDirectory, FullAndRawDumpsAreTheImageOfItsFiles) {
    testsupport::TempDir tmp;
    const fs::path card = tmp.path() / "card";
    fs::create_directories(card / "update");
    fs::create_directories(card / "normal" / "nested" / "deeper");
    fs::create_directories(card / "secure");
    writeFile(card / "update" / "small.bin", std::vector<uint8_t>(700, 3));
    writeFile(card / "normal" / "empty", {});
    writeFile(card / "normal" / "read me.txt", std::vector<uint8_t>{'h', 'i', '\n'});
    writeFile(card / "normal" / "nested" / "deeper" / "hidden", std::vector<uint8_t>(100, 9));
    writeFile(card / "secure" / "empty too", {});
    // 5 GiB with a few written runs: at the start, across 4 GiB, at the end; holes between.
    const fs::path big = card / "secure" / "program.dat";
    {
        std::vector<uint8_t> noise(5000);
        for (size_t i = 0; i < noise.size(); ++i) {
            noise[i] = uint8_t(i * 131 + 7);
        }
        writeFile(big, noise);
        fs::resize_file(big, 5 * kGiB);
        std::FILE* f = std::fopen(big.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        for (const u64 at : {4 * kGiB - 2500, 5 * kGiB - noise.size()}) {
            ASSERT_EQ(fseeko(f, off_t(at), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(noise.data(), 1, noise.size(), f), noise.size());
        }
        std::fclose(f);
    }
    std::string err;
    std::shared_ptr<hzn::os::Card> dirCard = hzn::os::openCard(card.string(), err);
    ASSERT_TRUE(dirCard) << err;

    auto dump = [&](int row) {
        auto s = std::make_unique<Session>();
        s->cards = {dirCard};
        s->keys = keysToRow(row) + "A";
        s->run();
        EXPECT_NE(s->text.find("Done!\nPress any button"), std::string::npos) << s->text;
        EXPECT_TRUE(s->leaks.empty());
        return s;
    };
    const auto full = dump(0);
    SdImage img(*full->sd, {"game.xci"});
    std::vector<std::string> what;
    const cardimages::ImageVerdict v = expectSoundImage(img, cardimages::CertificateState::Present, what);
    ASSERT_TRUE(v.analysis.header);
    EXPECT_EQ(what, (std::vector<std::string>{"header", "root", "update", "update/small.bin", "normal",
                                              "normal/empty", "normal/read me.txt", "secure",
                                              "secure/empty too", "secure/program.dat"}));

    // Raw partition 0, then raw partition 1: together the full image.
    const auto raw0 = dump(8);
    const auto raw1 = dump(9);
    SdImage p0(*raw0->sd, {"out.bin"}), p1(*raw1->sd, {"out.bin"});
    EXPECT_EQ(p0.size() + p1.size(), img.size());
    EXPECT_EQ(p0.size(), v.analysis.header->secureAreaOffset());
    class Joined : public hzn::format::ByteSource {
      public:
        Joined(ByteSource& a, ByteSource& b) : a_(a), b_(b) {}
        u64 size() const override { return a_.size() + b_.size(); }
        bool readAt(u64 off, std::span<u8> dst) override {
            const size_t n = off < a_.size() ? size_t(std::min<u64>(dst.size(), a_.size() - off)) : 0;
            return (n == 0 || a_.readAt(off, dst.first(n))) &&
                   (n == dst.size() || b_.readAt(off + n - a_.size(), dst.subspan(n)));
        }

      private:
        ByteSource &a_, &b_;
    } joined(p0, p1);
    EXPECT_TRUE(sameBytes(joined, img));

    // The image's files, read back through its own headers, are the directory's.
    auto image = hzn::os::media::openImageSource(
        std::make_shared<SdImage>(*full->sd, std::vector<std::string>{"game.xci"}), "the dump", err);
    ASSERT_TRUE(image) << err;
    const char* const partitions[3] = {"update", "normal", "secure"};
    for (u32 p = 0; p < 3; ++p) {
        std::shared_ptr<hzn::os::FileSystem> fromImage, fromDir;
        ASSERT_EQ(image->openFileSystem(p, fromImage), 0u);
        ASSERT_EQ(dirCard->openFileSystem(p, fromDir), 0u);
        std::vector<hzn::os::DirEntry> listed;
        ASSERT_EQ(fromImage->listDirectory("", listed), 0u);
        std::set<std::string> names, files;
        for (const auto& e : listed) {
            names.insert(e.name);
            FileBytes a(*fromImage, e.name), b(*fromDir, e.name);
            EXPECT_TRUE(sameBytes(a, b)) << partitions[p] << "/" << e.name;
        }
        for (const auto& e : fs::directory_iterator(card / partitions[p])) {
            if (e.is_regular_file()) {
                files.insert(e.path().filename().string());
            }
        }
        EXPECT_EQ(names, files) << partitions[p];
    }
}

} // namespace
