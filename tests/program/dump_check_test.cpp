// Full image dumps of multi-GiB synthetic cards onto the memory SD card, verified as `carddump check`
// verifies any image: the card's headers and hashes hold, the FAT32 parts fit together, and a part left
// from another dump is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/card_argument.h"
#include "host/imagetool/image_verify.h"
#include "os/card.h"
#include "session.h"
#include "support.h"

using namespace progtest;
namespace imagetool = hzn::host::imagetool;

namespace {

constexpr u64 kMiB = 1048576;
constexpr u64 kGiB = 1024 * kMiB;

/// The image files of a dump on the memory SD card, read as one image.
class SdImage : public hzn::os::media::ByteSource {
  public:
    SdImage(hzn::os::MemorySdCard& sd, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::unique_ptr<hzn::os::File> f;
            EXPECT_EQ(sd.openFile(programFile(name), hzn::os::OpenRead, f), 0u) << name;
            u64 size = 0;
            if (f)
                f->getSize(size);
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
            if (!files[i] || files[i]->read(off, dst.first(n), got) != 0 || got != n)
                return false;
            dst = dst.subspan(n);
            off = 0;
        }
        return dst.empty();
    }
    std::vector<imagetool::ImagePart> parts;

  private:
    std::vector<std::unique_ptr<hzn::os::File>> files;
    u64 size_ = 0;
};

struct DumpCheckCase {
    const char* name;
    int row;
    std::vector<std::string> files;
    bool staleToo; ///< also check the dump with a part of another dump behind it
};

void PrintTo(const DumpCheckCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpCheck : public testing::TestWithParam<DumpCheckCase> {};

TEST_P(DumpCheck, SyntheticCardDumpPassesCheck) {
    const DumpCheckCase& c = GetParam();
    hzn::os::SyntheticCardSpec spec;
    spec.partition0Size = kMiB;
    spec.partition1Size = 2 * kGiB;
    spec.seed = 5;
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(spec)};
    s.sd->options().fat32 = c.row >= 2;
    s.keys = keysToRow(c.row) + "A";
    s.run();
    ASSERT_NE(s.text.find("Done!"), std::string::npos) << s.text;

    SdImage img(*s.sd, c.files);
    imagetool::ImageVerdict v;
    std::string err;
    ASSERT_TRUE(imagetool::verifyImage(img, img.parts, nullptr, "", false, v, err)) << err;
    std::string failed;
    for (const auto& check : v.checks)
        if (!check.ok)
            failed += check.what + ": " + check.detail + "\n";
    EXPECT_TRUE(v.ok) << failed;
    EXPECT_EQ(v.analysis.state, imagetool::SizeState::Trimmed);
    EXPECT_EQ(v.analysis.certificate,
              c.row % 2 == 1 ? imagetool::CertificateState::Blanked : imagetool::CertificateState::Present);
    std::vector<std::string> what;
    for (const auto& check : v.checks)
        what.push_back(check.what);
    for (const char* w : {"header", "root", "update", "normal", "secure", "secure/pattern.bin"})
        EXPECT_NE(std::find(what.begin(), what.end(), w), what.end()) << w;
    EXPECT_EQ(std::find(what.begin(), what.end(), "parts") != what.end(), c.files.size() > 1);

    // The same dump with a part left from another, longer one behind it.
    if (c.staleToo) {
        putFile(*s.sd, programFile("game.xci" + std::to_string(c.files.size())), std::vector<u8>(4096, 0xFF));
        std::vector<std::string> withStale = c.files;
        withStale.push_back("game.xci" + std::to_string(c.files.size()));
        SdImage stale(*s.sd, withStale);
        ASSERT_TRUE(imagetool::verifyImage(stale, stale.parts, nullptr, "", false, v, err)) << err;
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
                         [](const auto& info) { return std::string(info.param.name); });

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
    for (const auto& e : listed)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"game.xci", "game.xci1", "game.xci2"}))
        << s.text; // 2 GiB parts

    SdImage img(*s.sd, names);
    EXPECT_EQ(img.size(), 6 * kGiB);
    imagetool::ImageVerdict v;
    ASSERT_TRUE(imagetool::verifyImage(img, img.parts, nullptr, "", false, v, err)) << err;
    std::string failed;
    for (const auto& check : v.checks)
        if (!check.ok)
            failed += check.what + ": " + check.detail + "\n";
    EXPECT_TRUE(v.ok) << failed;
    EXPECT_EQ(v.analysis.state, imagetool::SizeState::Trimmed);
    EXPECT_EQ(v.analysis.certificate, imagetool::CertificateState::Present);
    ASSERT_TRUE(v.analysis.header);
    EXPECT_EQ(v.analysis.header->cardSize, 0xE0); // the smallest card that holds 6 GiB: 8 GB
}

} // namespace
