// carddump check on images from the tests' own builder: every card check, the whole-image digests against
// the system's own tools, split images, and exit statuses.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/images_support.h"
#include "support/cases.h"

namespace images_test {
namespace {

using Check = ImageToolTest;

/// The verdicts of a --json run as {what: ok}.
std::map<std::string, bool> verdicts(const nlohmann::json& doc) {
    std::map<std::string, bool> v;
    for (const auto& c : doc["checks"]) {
        v[c["what"].get<std::string>()] = c["ok"].get<bool>();
    }
    return v;
}

TEST_F(Check, SoundImagePassesEveryCheckAndPrintsTheSystemToolsDigests) {
    const Bytes img = sampleImage();
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["state"], "trimmed");
    EXPECT_EQ(doc["certificate"], "present");
    EXPECT_EQ(doc["size"], img.size());
    const auto v = verdicts(doc);
    for (const char* what : {"header", "root", "update", "normal", "secure", "update/update.bin",
                             "normal/big.bin", "normal/small.txt", "secure/program.dat", "secure/meta"}) {
        EXPECT_EQ(v.count(what), 1u) << what << " not checked";
    }
    EXPECT_EQ(doc["digests"]["md5"], sumOf("md5sum", dir / "game.xci"));
    EXPECT_EQ(doc["digests"]["sha1"], sumOf("sha1sum", dir / "game.xci"));
    EXPECT_EQ(doc["digests"]["sha256"], sumOf("sha256sum", dir / "game.xci"));
    // CRC32 as DAT files give it: big-endian hexadecimal of the zlib CRC.
    const Result crc =
        runProgram("python3",
                   {"-c", "import zlib,sys;print('%08x'%zlib.crc32(open(sys.argv[1],'rb').read()))",
                    (dir / "game.xci").string()},
                   dir);
    EXPECT_EQ(doc["digests"]["crc32"].get<std::string>() + "\n", crc.out);
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    std::vector<std::string> failing; ///< the checks that must fail, the first one first (none: all pass)
};

using testsupport::PrintTo;

class CheckDamage : public ImageToolTest, public ::testing::WithParamInterface<Damage> {};

// One flipped byte inside a hashed region fails exactly that region; outside them every card check passes
// (only the DAT entry tells, see Dat tests).
TEST_P(CheckDamage, NamesTheRegion) {
    Bytes img = sampleImage();
    GetParam().apply(img);
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    const nlohmann::json doc = r.json();
    std::vector<std::string> failed;
    for (const auto& c : doc["checks"]) {
        if (!c["ok"].get<bool>()) {
            failed.push_back(c["what"]);
        }
    }
    if (GetParam().failing.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(failed.empty()) << r.out;
    } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(failed, GetParam().failing) << r.out;
        // Failures come first, and the text output names the region too.
        EXPECT_EQ(doc["checks"][0]["what"], GetParam().failing[0]);
        const Result text = carddump({"check", "game.xci"});
        EXPECT_NE(text.out.find("FAIL  " + GetParam().failing[0]), std::string::npos) << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CheckDamage,
    ::testing::Values(
        Damage{"RootHeader", [](Bytes& b) { b[Layout{b}.rootOffset() + 0x20] ^= 1; }, {"root"}},
        Damage{"RootHashInCardHeader", [](Bytes& b) { b[0x140] ^= 0x80; }, {"root"}},
        Damage{"NormalPartitionHeader", [](Bytes& b) { b[Layout{b}.partition(1) + 0x28] ^= 1; }, {"normal"}},
        Damage{"SecurePartitionHeader", [](Bytes& b) { b[Layout{b}.partition(2) + 0x28] ^= 4; }, {"secure"}},
        Damage{"FileHashedRegion",
               [](Bytes& b) { b[Layout{b}.fileData(1, 0) + 0x1FF] ^= 1; },
               {"normal/big.bin"}},
        Damage{"ShortFileHashedRegion",
               [](Bytes& b) { b[Layout{b}.fileData(1, 1) + 99] ^= 1; },
               {"normal/small.txt"}},
        Damage{"SecureFile", [](Bytes& b) { b[Layout{b}.fileData(2, 0)] ^= 1; }, {"secure/program.dat"}},
        Damage{"ValidDataEndPastCapacity",
               [](Bytes& b) { fixtures::put32(b, 0x118, 0xFFFFFFFF); },
               {"header", "size"}},
        Damage{"UnknownCardSize", [](Bytes& b) { b[0x10D] = 0x12; }, {"header"}},
        Damage{"FileDataPastTheHashedRegion", [](Bytes& b) { b[Layout{b}.fileData(1, 0) + 0x200] ^= 1; }, {}},
        Damage{"CertificateBlanked",
               [](Bytes& b) { std::fill(b.begin() + 0x7000, b.begin() + 0x7200, 0xFF); },
               {}},
        // The valid data end is 4 bytes; the 4 after it are reserved and say nothing of the size.
        Damage{"ReservedAfterValidDataEnd", [](Bytes& b) { fixtures::put32(b, 0x11C, 0xA5A5A5A5); }, {}},
        Damage{"Signature", [](Bytes& b) { b[5] ^= 1; }, {}}),
    testsupport::caseName);

TEST_F(Check, TruncatedImageIsIncomplete) {
    Bytes img = sampleImage();
    img.erase(img.end() - 0x400, img.end());
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["state"], "incomplete");
    EXPECT_EQ(verdicts(doc)["size"], false) << r.out;
    EXPECT_EQ(doc["ok"], false);
}

// An image whose parts stop before a part that is missing between others says which one is missing, in
// check and in info, for a file given, a directory walked and the folder form.
TEST_F(Check, IncompleteImageNamesThePartMissingBetweenOthers) {
    const Bytes img = sampleImage();
    const Bytes head(img.begin(), img.begin() + 0x30000), tail(img.begin() + 0x50000, img.end());
    fs::create_directories(dir / "n");
    fs::create_directories(dir / "f");
    writeBytes(dir / "n" / "game.xci", head);
    writeBytes(dir / "n" / "game.xci2", tail);
    writeBytes(dir / "f" / "00", head);
    writeBytes(dir / "f" / "02", tail);
    for (const auto& [path, says] :
         {std::pair{"n/game.xci", "; n/game.xci1 is missing, though n/game.xci2 is there"},
          {"n", "; n/game.xci1 is missing, though n/game.xci2 is there"},
          {"f", "; f/01 is missing, though f/02 is there"}}) {
        const Result r = carddump({"check", path});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("  FAIL  size: image ends at 196608 bytes, before the valid data end (" +
                             std::to_string(img.size()) + " bytes): incomplete" + says + "\n"),
                  std::string::npos)
            << path << "\n"
            << r.out;
    }
    const Result info = carddump({"info", "n/game.xci"});
    EXPECT_NE(info.out.find(" bytes (n/game.xci1 is missing, though n/game.xci2 is there)\n"),
              std::string::npos)
        << info.out;
    // A complete image says nothing of the parts after it.
    writeBytes(dir / "n" / "game.xci", img);
    EXPECT_EQ(carddump({"check", "n/game.xci"}).status, 0);
}

TEST_F(Check, UntrimmedImageIsCheckedUpToItsPadding) {
    Bytes img = sampleImage();
    img.resize(img.size() + 0x10000, 0xFF);
    writeBytes(dir / "game.xci", img);
    Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.json()["state"], "untrimmed");
    img[img.size() - 7] = 0;
    writeBytes(dir / "game.xci", img);
    r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(verdicts(r.json())["padding"], false) << r.out;
}

// The parts are one image: the digests are those of their concatenation. A part that follows a short one
// cannot be of the same dump: it is named, and not read.
TEST_F(Check, SplitImageIsTheConcatenationAndAStalePartIsNamed) {
    const Bytes img = sampleImage();
    const size_t cut = (img.size() + 2) / 3, cut2 = 2 * cut;
    writeBytes(dir / "game.xci", Bytes(img.begin(), img.begin() + long(cut)));
    writeBytes(dir / "game.xci1", Bytes(img.begin() + long(cut), img.begin() + long(cut2)));
    writeBytes(dir / "game.xci2", Bytes(img.begin() + long(cut2), img.end()));
    writeBytes(dir / "game.xci4", Bytes(10, 1)); // after a missing number: not a part, until game.xci3 is
    writeBytes(dir / "whole.xci", img);
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "with a stale part" : "sound");
        if (stale) {
            writeBytes(dir / "game.xci3", Bytes(cut, 1)); // after game.xci2, shorter than the parts before
        }
        const Result r = carddump({"check", "game.xci", "--json"});
        const nlohmann::json doc = r.json();
        EXPECT_EQ(doc["parts"], nlohmann::json::array({"game.xci", "game.xci1", "game.xci2"}));
        EXPECT_EQ(doc["size"], img.size());
        EXPECT_EQ(doc["digests"]["md5"], sumOf("md5sum", dir / "whole.xci"));
        EXPECT_EQ(doc["digests"]["sha256"], sumOf("sha256sum", dir / "whole.xci"));
        // Every card check passes across the part boundaries; only the part structure fails, with a stale
        // part.
        for (const auto& [what, ok] : verdicts(doc)) {
            EXPECT_EQ(ok, !stale || what != "parts") << what;
        }
        EXPECT_EQ(r.status, stale ? 1 : 0);
        for (const auto& c : doc["checks"]) {
            if (c["what"] == "parts" && stale) {
                EXPECT_NE(c["detail"].get<std::string>().find("game.xci3, game.xci4 follow game.xci2 of"),
                          std::string::npos)
                    << c["detail"];
            }
        }
    }
}

TEST_F(Check, SeveralImagesEachGetAVerdict) {
    Bytes img = sampleImage();
    writeBytes(dir / "a.xci", img);
    img[Layout{img}.partition(1) + 0x30] ^= 1;
    writeBytes(dir / "b.xci", img);
    Result r = carddump({"check", "a.xci", "b.xci", "--json"});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json doc = r.json();
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["ok"], true);
    EXPECT_EQ(doc[1]["ok"], false);
    // An unreadable image makes the status 2, and the others are still checked: a line each, the verdict
    // first; --verbose gives each its block.
    r = carddump({"check", "a.xci", "missing.xci", "b.xci"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.out.starts_with("ok        a.xci\n"
                          "unreadable missing.xci: missing.xci: cannot open: No such file or directory\n"
                          "bad       b.xci: normal: SHA-256 differs from the header's (and 1 more failed)\n"
                          "summary: 3 images: 1 ok, 1 bad, 1 unreadable; 0 files skipped\n"))
        << r.out;
    EXPECT_NE(r.err.find("missing.xci"), std::string::npos) << r.err;
    r = carddump({"check", "a.xci", "missing.xci", "b.xci", "--verbose"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("a.xci: OK\n  verdict: ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.xci: FAILED\n  verdict: bad\n"), std::string::npos) << r.out;
}

TEST_F(Check, FilesThatAreNotCardImagesFailTheHeaderCheck) {
    writeBytes(dir / "empty.xci", {});
    writeBytes(dir / "noise.xci", fixtures::noise(100000, 3));
    for (const char* name : {"empty.xci", "noise.xci"}) {
        const Result r = carddump({"check", name, "--json"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(verdicts(r.json())["header"], false) << r.out;
    }
}

// An empty file whose data lies at the very end of the image still gets its verdict.
TEST_F(Check, EmptyFileAtTheEndOfTheImage) {
    fixtures::XciLayout layout;
    layout.secure = {{"data", fixtures::noise(0x400, 7)}, {"empty", {}}};
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    const Result r = carddump({"check", "game.xci", "--json"});
    const auto v = verdicts(r.json());
    ASSERT_EQ(v.count("secure/empty"), 1u) << r.out;
    EXPECT_TRUE(v.at("secure/empty")) << r.out;
    EXPECT_TRUE(v.at("secure/data")) << r.out;
}

// A hostile root header listing the same large partition header many times: the work stays bounded (a few
// MiB of partition headers are read in all) and the partitions left unread fail, named.
TEST_F(Check, ManyLargePartitionHeadersAreReadOnlyUpToABound) {
    fixtures::XciLayout layout;
    for (int i = 0; i < 4000; ++i) {
        layout.secure.push_back({"file" + std::to_string(i), {}});
    }
    layout.partition0Size = 0x20000;
    Bytes img = fixtures::buildXci(layout);
    const uint64_t secure = Layout{img}.partition(2);
    const uint64_t secureSize = le64(img, Layout{img}.rootOffset() + 0x10 + 2 * 0x40 + 8);
    // A new root of 64 entries, all the secure partition, over the old root and the first partitions.
    const int count = 64;
    Bytes root(0x10 + 0x40 * count, 0);
    std::string strings;
    for (int i = 0; i < count; ++i) {
        const size_t e = 0x10 + 0x40 * size_t(i);
        fixtures::put32(root, e + 16, uint32_t(strings.size()));
        strings += "p" + std::to_string(i) + '\0';
    }
    while ((root.size() + strings.size()) % 0x200 != 0) {
        strings.push_back('\0');
    }
    const uint64_t rootData = 0xF000 + root.size() + strings.size();
    ASSERT_LT(rootData, secure);
    for (int i = 0; i < count; ++i) {
        const size_t e = 0x10 + 0x40 * size_t(i);
        fixtures::put64(root, e, secure - rootData);
        fixtures::put64(root, e + 8, secureSize);
    }
    std::memcpy(root.data(), "HFS0", 4);
    fixtures::put32(root, 4, count);
    fixtures::put32(root, 8, uint32_t(strings.size()));
    root.insert(root.end(), strings.begin(), strings.end());
    std::copy(root.begin(), root.end(), img.begin() + 0xF000);
    fixtures::put64(img, 0x138, root.size());
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1);
    int unread = 0;
    const nlohmann::json doc = r.json();
    for (const auto& c : doc["checks"]) {
        if (c.contains("detail") &&
            c["detail"].get<std::string>().find("partition headers exceed") != std::string::npos) {
            ++unread;
        }
    }
    EXPECT_GT(unread, 0) << r.out.substr(0, 2000);
    EXPECT_LT(unread, count);
}

struct SharedBytes {
    const char* name;
    std::function<void(Bytes&)> apply;
    std::vector<std::string> failing; ///< every check that fails, in any order (none: all pass)
};

class CheckSharedBytes : public ImageToolTest, public ::testing::WithParamInterface<SharedBytes> {};

// Each entry of a partition (and each partition of the root) owns its bytes: entries whose data overlap
// fail, named, even when every hash is right, and trim refuses them. Empty entries hold no bytes, so they
// overlap nothing wherever they lie.
TEST_P(CheckSharedBytes, FailsTheEntriesThatShare) {
    fixtures::XciLayout layout;
    layout.update = {{"u.bin", fixtures::noise(0x800, 1)}};
    layout.normal = {{"a.bin", fixtures::noise(0x1000, 2)},
                     {"b.bin", fixtures::noise(0x300, 3)},
                     {"c.bin", fixtures::noise(0x200, 4)},
                     {"empty1", {}},
                     {"empty2", {}}};
    layout.secure = {{"s", fixtures::noise(0x400, 5)}};
    layout.partition1Size = 0x1000;
    Bytes img = fixtures::buildXci(layout);
    GetParam().apply(img);
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    const nlohmann::json doc = r.json();
    std::set<std::string> failed;
    for (const auto& c : doc["checks"]) {
        if (c["ok"].get<bool>()) {
            continue;
        }
        failed.insert(c["what"].get<std::string>());
        EXPECT_NE(c["detail"].get<std::string>().find("overlaps that of "), std::string::npos) << c;
    }
    EXPECT_EQ(failed, std::set<std::string>(GetParam().failing.begin(), GetParam().failing.end())) << r.out;
    EXPECT_EQ(r.status, GetParam().failing.empty() ? 0 : 1) << r.out;
    const Result trim = carddump({"trim", "game.xci", "-o", "out.xci"});
    if (GetParam().failing.empty()) {
        EXPECT_EQ(trim.status, 0) << trim.err;
    } else {
        EXPECT_EQ(trim.status, 1) << trim.err;
        EXPECT_FALSE(fs::exists(dir / "out.xci"));
        EXPECT_NE(trim.err.find("overlaps that of"), std::string::npos) << trim.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CheckSharedBytes,
    ::testing::Values(SharedBytes{"SameBytes",
                                  [](Bytes& b) { pointFile(b, 1, 1, 0, 0x1000); },
                                  {"normal/a.bin", "normal/b.bin"}},
                      SharedBytes{"StartsInsideAnother",
                                  [](Bytes& b) { pointFile(b, 1, 2, 0x1100, 0x200); },
                                  {"normal/b.bin", "normal/c.bin"}},
                      SharedBytes{"InsideAnother",
                                  [](Bytes& b) { pointFile(b, 1, 2, 0x10, 0x20); },
                                  {"normal/a.bin", "normal/c.bin"}},
                      SharedBytes{"LastByteOfAnother",
                                  [](Bytes& b) { pointFile(b, 1, 1, 0xFFF, 0x300); },
                                  {"normal/a.bin", "normal/b.bin"}},
                      SharedBytes{"ManyOverOne",
                                  [](Bytes& b) {
                                      for (int f : {1, 2, 3}) {
                                          pointFile(b, 1, f, 0x400, 0x200);
                                      }
                                  },
                                  {"normal/a.bin", "normal/b.bin", "normal/c.bin", "normal/empty1"}},
                      SharedBytes{"NextToAnother", [](Bytes& b) { pointFile(b, 1, 2, 0x1300, 0x200); }, {}},
                      SharedBytes{"EmptyInsideAnother",
                                  [](Bytes& b) {
                                      pointFile(b, 1, 3, 0x10, 0);
                                      pointFile(b, 1, 4, 0x10, 0);
                                  },
                                  {}},
                      SharedBytes{"PartitionsShareBytes",
                                  [](Bytes& b) {
                                      const Hfs0At root{b, Layout{b}.rootOffset()};
                                      fixtures::put64(b, root.entry(1), le64(b, root.entry(0)));
                                      fixtures::put64(b, root.entry(1) + 8, le64(b, root.entry(0) + 8));
                                      rehash(b);
                                  },
                                  {"update", "normal"}}),
    testsupport::caseName);

/// A card whose hashes all match, but where some bytes are vouched for by no hash.
struct Unvouched {
    const char* name;
    std::function<void(Bytes&)> apply;
    std::string what;   ///< the check that fails
    std::string detail; ///< what its detail says
};

class CheckUnvouched : public ImageToolTest, public ::testing::WithParamInterface<Unvouched> {};

/// Changes byte `at` of program.dat (secure's first file) and puts its hash in the secure header right.
void tamperProgram(Bytes& img, uint64_t at) {
    const Hfs0At secure{img, Layout{img}.partition(2)};
    img[secure.data() + at] ^= 0x40;
    pointEntry(img, secure.entry(0), secure.data(), 0, le64(img, secure.entry(0) + 8), 0x200);
}

// A region counts as checked only when a hash covers all of it: a partition header that the root's entry
// hashes in part or not at all, and a non-empty file whose hashed size is 0, fail in check, ls and extract
// (which still writes the files, naming what failed), even though every hash there is matches.
TEST_P(CheckUnvouched, FailsWhatNoHashCovers) {
    Bytes img = sampleImage();
    GetParam().apply(img);
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    std::set<std::string> failed;
    const nlohmann::json checked = r.json();
    for (const auto& c : checked["checks"]) {
        if (!c["ok"].get<bool>()) {
            failed.insert(c["what"].get<std::string>());
            EXPECT_NE(c["detail"].get<std::string>().find(GetParam().detail), std::string::npos) << c;
        }
    }
    EXPECT_EQ(failed, std::set<std::string>{GetParam().what}) << r.out;

    const Result ls = carddump({"ls", "game.xci", "--json"});
    EXPECT_EQ(ls.status, 1) << ls.out;
    const nlohmann::json doc = ls.json();
    EXPECT_EQ(doc["ok"], false);
    const std::string partition = GetParam().what.substr(0, GetParam().what.find('/'));
    for (const auto& p : doc["partitions"]) {
        if (p["name"] == partition) {
            // The files of a header nothing vouches for are not vouched for either.
            const bool wholePartition = partition == GetParam().what;
            EXPECT_EQ(p["ok"], !wholePartition) << p;
            for (const auto& f : p["files"]) {
                if (wholePartition || partition + "/" + f["name"].get<std::string>() == GetParam().what) {
                    EXPECT_EQ(f["ok"], false) << f;
                }
            }
        }
    }

    const Result x = carddump({"extract", "game.xci", "-o", "out"});
    EXPECT_EQ(x.status, 1) << x.out << x.err;
    const size_t line = x.err.find("FAIL  " + GetParam().what + ": ");
    ASSERT_NE(line, std::string::npos) << x.err;
    EXPECT_NE(x.err.substr(line, x.err.find('\n', line) - line).find(GetParam().detail), std::string::npos)
        << x.err;
    EXPECT_EQ(x.out.find("all checks passed"), std::string::npos) << x.out;
}

// The secure partition's header, its data tampered with, hashed by the root for only `hashed` bytes.
std::function<void(Bytes&)> secureHeaderHashedFor(uint64_t hashed) {
    return [hashed](Bytes& b) {
        tamperProgram(b, 7);
        const Hfs0At root{b, Layout{b}.rootOffset()};
        pointEntry(b, root.entry(2), root.data(), le64(b, root.entry(2)), le64(b, root.entry(2) + 8), hashed);
        rehashRoot(b);
    };
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CheckUnvouched,
    ::testing::Values(Unvouched{"PartitionHeaderNotHashed", secureHeaderHashedFor(0), "secure",
                                "not covered by the root's hash (hashed size 0)"},
                      Unvouched{"PartitionHeaderHashedInPart", secureHeaderHashedFor(16), "secure",
                                "not covered by the root's hash (hashed size 16)"},
                      Unvouched{"FileNotHashed",
                                [](Bytes& b) {
                                    const Hfs0At secure{b, Layout{b}.partition(2)};
                                    b[Layout{b}.fileData(2, 1)] ^= 0x40;
                                    pointEntry(b, secure.entry(1), secure.data(), le64(b, secure.entry(1)),
                                               le64(b, secure.entry(1) + 8), 0);
                                    rehash(b);
                                },
                                "secure/meta", "no bytes of it are hashed"}),
    testsupport::caseName);

// What is kept of each partition grows with their count, so a root header past the budget of partition
// headers is not read at all: its partitions are neither listed nor checked.
TEST_F(Check, RootHeaderPastTheBudgetIsNotRead) {
    fixtures::XciLayout layout;
    layout.secure = {{"s", fixtures::noise(10, 1)}};
    Bytes img = fixtures::buildXci(layout);
    const uint32_t count = 70000; // 64 bytes each: more than 4 MiB (their names do not matter)
    Bytes root(0x10 + 0x40 * size_t(count) + 0x200, 0);
    std::memcpy(root.data(), "HFS0", 4);
    fixtures::put32(root, 4, count);
    fixtures::put32(root, 8, 0x200);
    img.resize(0xF000 + root.size(), 0xFF);
    std::copy(root.begin(), root.end(), img.begin() + 0xF000);
    fixtures::put64(img, 0x138, root.size());
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const nlohmann::json doc = r.json();
    std::string rootDetail;
    for (const auto& c : doc["checks"]) {
        if (c["what"] == "root") {
            rootDetail = c.value("detail", "passed");
        }
    }
    EXPECT_NE(rootDetail.find("partition headers may take 4194304 bytes"), std::string::npos) << rootDetail;
    EXPECT_LT(doc["checks"].size(), 10u);
    const Result info = carddump({"info", "game.xci", "--json"});
    EXPECT_TRUE(info.json()["partitions"].empty()) << info.out.substr(0, 1000);
}

TEST_F(Check, NamesFromTheCardAreEscapedInJsonAndText) {
    fixtures::XciLayout layout;
    layout.normal = {{"quote\" back\\slash \x1b[2J \xff\xfe.bin", fixtures::noise(600, 1)}};
    layout.secure = {{"s", fixtures::noise(10, 2)}};
    layout.partition1Size = 0x1000;
    Bytes img = fixtures::buildXci(layout);
    img[Layout{img}.fileData(1, 0)] ^= 1;
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    const nlohmann::json doc = r.json(); // throws on invalid JSON
    // Invalid UTF-8 becomes U+FFFD; quotes, backslashes and control characters are escaped by the JSON.
    EXPECT_EQ(doc["checks"][0]["what"], "normal/quote\" back\\slash \x1b[2J \xef\xbf\xbd\xef\xbf\xbd.bin");
    const Result text = carddump({"check", "game.xci"});
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\\x1b[2J"), std::string::npos) << text.out;
}

/// Where `text` holds a character a terminal acts on (a C0 control other than newline, DEL, a C1 control,
/// raw or encoded in UTF-8) or a byte that is not well-formed UTF-8; npos when nowhere.
size_t rawControlAt(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if ((b < 0x20 && b != '\n') || b == 0x7F || (b >= 0x80 && b < 0xC2) || b > 0xF4 ||
            i + n > text.size()) {
            return i;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return i;
            }
        }
        if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return i;
        }
        i += n;
    }
    return std::string::npos;
}

// Names from a card and paths the user typed, holding the bytes that drive a terminal: an OSC title
// sequence with its BEL, DEL, CSI as a C1 control in UTF-8 and as a raw byte, and a cut UTF-8 sequence.
const std::string kEvil = "\x1b]0;owned\x07 \x7f \xc2\x9b"
                          "2J \x9b"
                          "2J \xe2\x80 caf\xc3\xa9";
const std::string kEvilEscaped = "\\x1b]0;owned\\x07 \\x7f \\xc2\\x9b2J \\x9b2J \\xe2\\x80 caf\xc3\xa9";

struct NamedSize {
    std::string name;
    size_t size;
};

struct RawCase {
    const char* name;
    std::vector<NamedSize> normal; ///< the normal partition's files
    std::vector<std::string> args; ///< IMAGE stands for the image's path, MISSING for a missing one
    bool toErr;                    ///< the bytes are shown on standard error (else output)
    bool json;
};

class CardBytes : public ImageToolTest, public ::testing::WithParamInterface<RawCase> {};

// Whatever the command, card bytes and typed paths are shown escaped in text, and JSON holds no control
// character raw (nor a byte that is not UTF-8), while the name still reads back.
TEST_P(CardBytes, NeverReachTheTerminalRaw) {
    fixtures::XciLayout layout;
    for (const NamedSize& f : GetParam().normal) {
        layout.normal.push_back({f.name, fixtures::noise(f.size, 1)});
    }
    layout.secure = {{"s", fixtures::noise(10, 2)}};
    layout.partition1Size = 0x1000;
    Bytes img = fixtures::buildXci(layout);
    if (!GetParam().normal.empty() && GetParam().normal[0].size > 0) {
        img[Layout{img}.fileData(1, 0)] ^= 1; // so that the file's check fails and names it
    }
    const std::string imageName = "image " + kEvil + ".xci";
    writeBytes(dir / imageName, img);
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) {
        args.push_back(a == "IMAGE" ? imageName : a == "MISSING" ? "missing " + kEvil : a);
    }
    const Result r = carddump(args);
    const std::string& shown = GetParam().toErr ? r.err : r.out;
    ASSERT_FALSE(shown.empty()) << r.out << r.err;
    EXPECT_EQ(rawControlAt(r.out), std::string::npos) << r.out;
    EXPECT_EQ(rawControlAt(r.err), std::string::npos) << r.err;
    if (GetParam().json) {
        EXPECT_NO_THROW(r.json());
        EXPECT_NE(r.out.find("\\u001b]0;owned\\u0007 \\u007f \\u009b2J"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(shown.find(kEvilEscaped), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CardBytes,
    ::testing::Values(
        RawCase{"CheckText", {{kEvil, 600}}, {"check", "IMAGE"}, false, false},
        RawCase{"CheckJson", {{kEvil, 600}}, {"check", "IMAGE", "--json"}, false, true},
        RawCase{"InfoText", {{kEvil, 600}}, {"info", "IMAGE"}, false, false},
        RawCase{"InfoJson", {{kEvil, 600}}, {"info", "IMAGE", "--json"}, false, true},
        RawCase{"InfoDuplicateName", {{kEvil, 0}, {kEvil, 0}}, {"info", "IMAGE"}, false, false},
        RawCase{"InfoDuplicateNameJson", {{kEvil, 0}, {kEvil, 0}}, {"info", "IMAGE", "--json"}, false, true},
        RawCase{"InfoNameWithSlash", {{"a/" + kEvil, 0}}, {"info", "IMAGE"}, false, false},
        RawCase{"CheckDuplicateName", {{kEvil, 0}, {kEvil, 0}}, {"check", "IMAGE"}, false, false},
        RawCase{"CardLoadLine",
                {{kEvil, 0}, {kEvil, 0}},
                {"--sd", "sd", "--card", "IMAGE", "--keys", "."},
                true,
                false},
        RawCase{"MissingImagePath", {}, {"check", "MISSING"}, true, false},
        RawCase{"MissingImagePathInfo", {}, {"info", "MISSING"}, true, false}),
    testsupport::caseName);

TEST_F(Check, InfoCountsFilesInWords) {
    fixtures::XciLayout layout;
    layout.normal = {{"a", fixtures::noise(10, 1)}, {"b", fixtures::noise(10, 2)}};
    layout.secure = {{"s", fixtures::noise(10, 3)}};
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    const Result r = carddump({"info", "game.xci"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"partition update: ", "partition normal: ", "partition secure: "}) {
        const size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string rest = r.out.substr(at, r.out.find('\n', at) - at);
        const std::string want = rest.starts_with("partition update")   ? ", 0 files"
                                 : rest.starts_with("partition normal") ? ", 2 files"
                                                                        : ", 1 file";
        EXPECT_TRUE(rest.ends_with(want)) << rest;
    }
}

TEST_F(Check, BadArgumentsGiveStatusTwo) {
    writeBytes(dir / "game.xci", sampleImage());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check"},
                                               {"check", "game.xci", "--bogus"},
                                               {"check", "game.xci", "--dat"},
                                               {"info"},
                                               {"trim", "game.xci"},
                                               {"trim", "game.xci", "-o", "x.xci", "--in-place"},
                                               {"info", "missing.xci"}}) {
        const Result r = carddump(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(fs::exists(dir / "x.xci"));
}

} // namespace
} // namespace images_test
