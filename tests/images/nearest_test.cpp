// The entries nearest to an image that matches nothing: at most three, the entry of its name first, then
// those sharing a digest or the size; what differs is said as a form of the image, not only as digests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cardformat/card_layout.h"
#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

using testsupport::PrintTo;

struct Entry {
    std::string name;
    uint64_t size;
    std::string crc32, sha1;
};

void writeDat(const fs::path& p, const std::vector<Entry>& entries) {
    std::ofstream out(p);
    out << "<?xml version=\"1.0\"?>\n<datafile><header><name>near</name></header>\n";
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry& e = entries[i];
        out << "<game name=\"Game " << i << "\"><rom name=\"" << e.name << "\" size=\"" << e.size << "\"";
        out << (e.crc32.empty() ? "" : " crc=\"" + e.crc32 + "\"");
        out << (e.sha1.empty() ? "" : " sha1=\"" + e.sha1 + "\"") << "/></game>\n";
    }
    out << "</datafile>\n";
}

/// A card image with its certificate ("CERT" at 0x7100), of a 1 GB card.
Bytes cardWithCertificate() {
    Bytes img = sampleImage();
    std::fill(img.begin() + 0x7000, img.begin() + 0x7200, 0x5A);
    std::copy_n("CERT", 4, img.begin() + 0x7100);
    img[hzn::format::kCardSizeAt] = 0xFA;
    return img;
}

struct NearCase {
    const char* name;
    /// Turns the sound card `card` into the image checked, and gives the entry its nearest one is made from
    /// (the sound card's digests, of `size`; `digests` false for made-up ones).
    std::function<Bytes(const Bytes& card, uint64_t& size, bool& digests)> make;
    const char* form; ///< what the nearest entry is said to be
};

class Nearest : public ImageToolTest, public ::testing::WithParamInterface<NearCase> {};

TEST_P(Nearest, SaysWhatDiffersAsAForm) {
    const Bytes card = cardWithCertificate();
    writeBytes(dir / "sound.xci", card);
    const nlohmann::json sound = carddump({"check", "sound.xci", "--json"}).json();
    uint64_t size = card.size();
    bool digests = true;
    writeBytes(dir / "image.xci", GetParam().make(card, size, digests));
    const std::string crc = digests ? sound["digests"]["crc32"].get<std::string>() : "01234567";
    const std::string sha1 = digests ? sound["digests"]["sha1"].get<std::string>() : std::string(40, 'a');
    writeDat(dir / "near.dat", {{"image.xci", size, crc, sha1}});
    const Result r = carddump({"check", "image.xci", "--dat", "near.dat", "--json"});
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["dat"]["matched"], false) << r.out;
    ASSERT_EQ(doc["dat"]["nearest"].size(), 1u) << r.out;
    const nlohmann::json& near = doc["dat"]["nearest"][0];
    EXPECT_NE(near.value("form", "").find(GetParam().form), std::string::npos) << near;
    const Result text = carddump({"check", "image.xci", "--dat", "near.dat"});
    EXPECT_NE(text.out.find("\"Game 0\" rom \"image.xci\": " + near.value("form", "?")), std::string::npos)
        << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, Nearest,
    ::testing::Values(NearCase{"CertificateBlanked",
                               [](const Bytes& card, uint64_t&, bool&) {
                                   Bytes b = card;
                                   std::fill(b.begin() + 0x7000, b.begin() + 0x7200, 0xFF);
                                   return b;
                               },
                               "the entry may have the card's certificate, which this image has blanked"},
                      NearCase{"BytesShort",
                               [](const Bytes& card, uint64_t&, bool&) {
                                   return Bytes(card.begin(), card.end() - 0x200);
                               },
                               "this image is 512 bytes short of the entry"},
                      NearCase{"FullForm",
                               [](const Bytes& card, uint64_t& size, bool& digests) {
                                   size = hzn::format::fullImageSizeOf(1);
                                   digests = false;
                                   return card;
                               },
                               "the entry is the full form"},
                      NearCase{"TrimmedForm",
                               [](const Bytes& card, uint64_t& size, bool& digests) {
                                   Bytes b = card;
                                   b.resize(b.size() + 0x10000, 0xFF);
                                   size = card.size();
                                   digests = false;
                                   return b;
                               },
                               "the entry is the trimmed form"},
                      NearCase{"KeyAreaInFront",
                               [](const Bytes& card, uint64_t& size, bool& digests) {
                                   size = card.size() + 0x1000;
                                   digests = false;
                                   return card;
                               },
                               "the entry has a key area (4096 bytes) in front"}),
    testsupport::caseName);

// In a DAT of many entries of the image's size, the entry of its name is still named, first; then those
// sharing a digest, then those of the size, three at most.
TEST_F(ImageToolTest, TheEntryOfItsNameComesFirstAmongManyOfItsSize) {
    Bytes img = cardWithCertificate();
    writeBytes(dir / "sound.xci", img);
    const nlohmann::json sound = carddump({"check", "sound.xci", "--json"}).json();
    img[Layout{img}.fileData(1, 0) + 0x300] ^= 1; // no digest is the sound card's any more
    writeBytes(dir / "game.xci", img);
    std::vector<Entry> entries;
    for (int i = 0; i < 300; i++) {
        entries.push_back({"a" + std::to_string(i) + ".xci", img.size(), "01234567", std::string(40, 'b')});
    }
    const nlohmann::json mine = carddump({"check", "game.xci", "--json"}).json();
    entries.push_back({"shares a crc.xci", img.size() + 1, mine["digests"]["crc32"], std::string(40, 'c')});
    entries.push_back({"game.xci", img.size(), sound["digests"]["crc32"], sound["digests"]["sha1"]});
    writeDat(dir / "many.dat", entries);
    const Result r = carddump({"check", "game.xci", "--dat", "many.dat", "--json"});
    const nlohmann::json nearest = r.json()["dat"]["nearest"];
    ASSERT_EQ(nearest.size(), 3u) << r.out;
    EXPECT_EQ(nearest[0]["rom"], "game.xci");
    EXPECT_EQ(nearest[0]["differs"], "crc32, sha1");
    EXPECT_EQ(nearest[1]["rom"], "shares a crc.xci");
    EXPECT_EQ(nearest[1]["form"], "this image is 1 byte short of the entry") << nearest[1];
    EXPECT_EQ(nearest[2]["rom"], "a0.xci");
}

} // namespace
} // namespace images_test
