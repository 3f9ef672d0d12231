// Images inside zip and 7z archives, as read: the members that are images found by their bytes and their
// split parts joined in part order; a member's bytes read as a stream, exactly, whatever order the archive
// stores its parts in; hostile members (sizes, methods, flags, checksums) end the stream with a clear
// error at a bounded cost.
#include <gtest/gtest.h>

#include "images/reading/archive_finder.h"
#include "support/archive_files.h"
#include "support/cases.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using testsupport::PrintTo;

/// Every byte of the stream, or the error that ended it (after `limit` bytes at most).
struct Drained {
    Bytes bytes;
    std::string error;
    std::string checksum;
};

Drained drain(tool::MemberStream& s, size_t limit = size_t(1) << 28) {
    Drained d;
    Bytes buf(100000);
    while (d.bytes.size() < limit) {
        const std::optional<size_t> n = s.read(buf);
        if (!n) {
            d.error = s.error();
            break;
        }
        if (*n == 0) {
            d.checksum = s.checksumFailure();
            break;
        }
        d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + long(*n));
    }
    return d;
}

class ArchiveReading : public ImageToolTest, public ::testing::WithParamInterface<Packing> {};

TEST_P(ArchiveReading, FindsImagesByTheirBytesAndJoinsTheirParts) {
    const Bytes img = sampleImage();
    const size_t half = img.size() / 2;
    const Bytes first(img.begin(), img.begin() + long(half)), second(img.begin() + long(half), img.end());
    const Bytes notes = fixtures::noise(5000, 7);
    // The later part stored before its first, the folder's parts out of order too.
    const fs::path zip = dir / "collection.archive";
    writeArchive(zip, GetParam(),
                 {{"split.xci1", second},
                  {"split.xci", first},
                  {"any name.bin", img},
                  {"notes.txt", notes},
                  {"folder/01", second},
                  {"folder/00", first},
                  {"deeper/dir/game.xci", img},
                  {"damaged.xci", notes}});
    tool::ArchiveListing listing;
    std::string err;
    ASSERT_EQ(tool::listArchive(zip.string(), listing, err), tool::ListResult::Listed) << err;
    EXPECT_EQ(listing.format, GetParam() == Packing::SevenZip ? "7z" : "zip");
    const std::string z = zip.string();
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    for (const tool::ArchivedImage& i : listing.images) {
        std::vector<std::string> parts;
        for (const tool::MemberRef& p : i.parts) {
            parts.push_back(p.name);
        }
        found.emplace_back(i.path, parts);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {z + "/any name.bin", {"any name.bin"}},
        {z + "/damaged.xci", {"damaged.xci"}}, // a dump by its name, whose checks say what it is
        {z + "/deeper/dir/game.xci", {"deeper/dir/game.xci"}},
        {z + "/folder", {"folder/00", "folder/01"}},
        {z + "/split.xci", {"split.xci", "split.xci1"}},
    };
    EXPECT_EQ(found, want);
    ASSERT_EQ(listing.skipped.size(), 1u);
    EXPECT_EQ(listing.skipped[0].path, z + "/notes.txt");
    EXPECT_EQ(listing.skipped[0].reason,
              "not an image: no card header at 0x100 or 0x1100, no partition header at 0");

    // Each reads as its bytes, the parts in part order.
    const std::map<std::string, Bytes> bytes = {{"any name.bin", img},
                                                {"damaged.xci", notes},
                                                {"deeper/dir/game.xci", img},
                                                {"folder", img},
                                                {"split.xci", img}};
    for (const tool::ArchivedImage& i : listing.images) {
        SCOPED_TRACE(i.path);
        tool::MemberStream s(i);
        const Bytes& expected = bytes.at(i.path.substr(z.size() + 1));
        EXPECT_EQ(s.size(), expected.size());
        const Drained d = drain(s);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.checksum, "");
        EXPECT_TRUE(d.bytes == expected);
        EXPECT_GT(s.fileBytesRead(), 0u);
    }

    // ARCHIVE/MEMBER names that image, by any of its parts; a member that is no image is read as given.
    for (const auto& [given, path] : std::vector<std::pair<std::string, std::string>>{
             {z + "/split.xci1", z + "/split.xci"},
             {z + "/folder", z + "/folder"},
             {z + "/deeper/dir/game.xci", z + "/deeper/dir/game.xci"},
             {z + "/notes.txt", z + "/notes.txt"}}) {
        tool::ArchivedImage member;
        ASSERT_EQ(tool::givenMember(given, member, err), tool::ListResult::Listed) << given << ": " << err;
        EXPECT_EQ(member.path, path);
    }
    tool::ArchivedImage none;
    EXPECT_EQ(tool::givenMember(z + "/missing.xci", none, err), tool::ListResult::Failed);
    EXPECT_EQ(err, z + ": no member named missing.xci");
    EXPECT_EQ(tool::givenMember((dir / "no such dir" / "x.xci").string(), none, err),
              tool::ListResult::NotArchive);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ArchiveReading,
                         ::testing::Values(Packing::ZipStored, Packing::ZipDeflate, Packing::SevenZip),
                         [](const auto& info) { return std::string(packingName(info.param)); });

/// A zip member whose headers do not say what its bytes are.
struct HostileMember {
    const char* name;
    RawMember member;
    const char* error; ///< what ends the stream ("" when it reads to its end)
    const char* checksum = "";
};

Bytes smallData() {
    return fixtures::noise(10000, 11);
}

const HostileMember kHostile[] = {
    {"claims_a_terabyte",
     {"big.xci", smallData(), 0, 0, std::uint64_t(1) << 40, {}, true},
     "1099511627776 bytes, more than the 68719476736 bytes read from an archive"},
    {"encrypted", {"secret.xci", smallData(), 0, 1}, "an encrypted member: not read"},
    {"unsupported_method", {"odd.xci", smallData(), 97}, "Unsupported"},
    {"bad_checksum", {"flipped.xci", smallData(), 0, 0, {}, 0x12345678u}, "", "CRC"},
    {"more_bytes_than_stated", {"long.xci", smallData(), 8, 0, 100}, "bytes"},
};

class ArchiveHostile : public ImageToolTest, public ::testing::WithParamInterface<HostileMember> {};

TEST_P(ArchiveHostile, EndsTheStreamWithAClearError) {
    const HostileMember& c = GetParam();
    RawMember m = c.member;
    if (m.method == 8) {
        // Deflate data of many more bytes than the header states: a bomb in small.
        writeArchive(dir / "deflated.zip", Packing::ZipDeflate, {{"x", Bytes(8 << 20, 0)}});
        tool::MemberRef ref;
        std::string err;
        ASSERT_TRUE(tool::findMember((dir / "deflated.zip").string(), "x", ref, err)) << err;
        const Bytes zip = readBytes(dir / "deflated.zip");
        // The deflate stream: after the local header (30 bytes, the name, no extra field libarchive
        // leaves out here: found by its length fields).
        const size_t nameLen = getLe(zip, 26, 2), extraLen = getLe(zip, 28, 2);
        const size_t start = 30 + nameLen + extraLen;
        const size_t central = zip.size() - 22; // the end record, no comment
        const size_t centralAt = getLe(zip, central + 16, 4);
        m.data = Bytes(zip.begin() + long(start), zip.begin() + long(centralAt));
        // A data descriptor may follow the data: its few bytes are left in, inflate ends before them.
    }
    const fs::path zip = dir / "hostile.zip";
    writeRawZip(zip, {m});
    tool::ArchiveListing listing;
    std::string err;
    ASSERT_EQ(tool::listArchive(zip.string(), listing, err), tool::ListResult::Listed) << err;
    // Every one is a dump by its name: an item whose reading says what is wrong.
    ASSERT_EQ(listing.images.size(), 1u);
    tool::MemberStream s(listing.images[0]);
    const Drained d = drain(s);
    if (*c.error == '\0') {
        EXPECT_EQ(d.error, "");
        EXPECT_TRUE(d.bytes == m.data);
    } else {
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
    }
    EXPECT_NE(d.checksum.find(c.checksum), std::string::npos) << d.checksum;
    EXPECT_LE(d.bytes.size(), std::max<std::uint64_t>(m.statedSize.value_or(m.data.size()), m.data.size()));
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ArchiveHostile, ::testing::ValuesIn(kHostile), testsupport::caseName);

TEST_F(ImageToolTest, ArchiveTruncatedOrDamagedIsAClearFailure) {
    writeArchive(dir / "whole.zip", Packing::ZipDeflate, {{"game.xci", sampleImage()}});
    const Bytes whole = readBytes(dir / "whole.zip");
    writeArchive(dir / "whole.7z", Packing::SevenZip, {{"game.xci", sampleImage()}});
    const Bytes whole7 = readBytes(dir / "whole.7z");
    struct Case {
        const char* name;
        Bytes bytes;
    };
    for (const Case& c :
         std::vector<Case>{{"cut.zip", Bytes(whole.begin(), whole.begin() + long(whole.size() / 2))},
                           {"cut.7z", Bytes(whole7.begin(), whole7.begin() + 40)},
                           {"header.zip", Bytes{'P', 'K', 3, 4, 20, 0}}}) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / c.name, c.bytes);
        tool::ArchiveListing listing;
        std::string err;
        const tool::ListResult r = tool::listArchive((dir / c.name).string(), listing, err);
        if (r == tool::ListResult::Listed) {
            // Headers that read: the member's bytes do not.
            ASSERT_EQ(listing.images.size(), 1u);
            tool::MemberStream s(listing.images[0]);
            EXPECT_NE(drain(s).error, "");
        } else {
            EXPECT_EQ(r, tool::ListResult::Failed);
            EXPECT_TRUE(err.starts_with((dir / c.name).string() + ": ")) << err;
        }
    }
    // A file of neither format is no archive.
    writeBytes(dir / "notes.txt", fixtures::noise(3000, 1));
    tool::ArchiveListing listing;
    std::string err;
    EXPECT_EQ(tool::listArchive((dir / "notes.txt").string(), listing, err), tool::ListResult::NotArchive);
}

} // namespace
} // namespace images_test
