// The digests of every form of an image, all from one read, each against the digests of that form's bytes
// made by hand (trimmed, full, certificate blanked, key area removed and their combinations; whole files,
// split images and images with a key area), and which forms each policy computes. The bytes mount serves
// of each form (its view) are held to the same bytes made by hand: both follow one definition of a form,
// and a change to it shows in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "images/card/digests.h"
#include "images/card/form_view.h"
#include "images/card/image_verify.h"
#include "images/reading/split_image.h"
#include "support/cases.h"
#include "support/image_files.h"

namespace cardimages {
// Forms print by their names in failures.
inline void PrintTo(FormChange c, std::ostream* os) {
    *os << formChangeName(c);
}
} // namespace cardimages

namespace images_test {
namespace {

namespace tool = cardimages;
using tool::FormChange;
using Changes = std::vector<FormChange>;

constexpr FormChange T = FormChange::Trimmed, F = FormChange::Full, B = FormChange::CertificateBlanked,
                     K = FormChange::KeyAreaRemoved;
constexpr size_t kKeyArea = 0x1000;
constexpr uint64_t kFullOf1GB = 998244352; // 952 MiB: the full image of a 1 GB card (the builder's size)

/// A card image of a few chunks of the digest ring (2 MiB each), so that forms end inside later chunks.
Bytes biggerImage() {
    fixtures::XciLayout layout;
    layout.normal = {{"big.bin", fixtures::noise(70000, 2)}};
    layout.secure = {{"program.dat", fixtures::noise(300000, 4)}, {"meta", fixtures::noise(700, 5)}};
    layout.partition1Size = 0x440000;
    layout.seed = 7;
    return fixtures::buildXci(layout);
}

/// The bytes of form `changes` of the image `disk` (with `keyArea` bytes in front of its card), made by
/// hand, and how many 0xFF bytes follow them (the full form's padding, never written out).
struct Made {
    Bytes bytes;
    uint64_t padding = 0;
    uint64_t size() const { return bytes.size() + padding; }
};
Made makeForm(const Bytes& disk, size_t keyArea, const Changes& changes) {
    Made m{disk, 0};
    const uint64_t dataEnd = (le32(disk, keyArea + 0x118) + 1) * 0x200;
    for (const FormChange c : changes) {
        switch (c) {
        case T:
            m.bytes.resize(keyArea + dataEnd);
            break;
        case F:
            m.padding = keyArea + kFullOf1GB - m.bytes.size();
            break;
        case B:
            std::fill_n(m.bytes.begin() + long(keyArea + 0x7000), 0x200, 0xFF);
            break;
        case K:
            m.bytes.erase(m.bytes.begin(), m.bytes.begin() + long(keyArea));
            break;
        }
    }
    return m;
}

/// Why the view of form `changes` of the image in `dir` (as mount serves it) is not `made`; "" when it is.
/// Of padding longer than 4 MiB, its first and last 2 MiB are read.
std::string viewDiffers(const fs::path& dir, size_t keyArea, const Changes& changes, const Made& made) {
    tool::SplitImage img;
    std::string err;
    if (!img.openSplit((dir / "game.xci").string(), err)) {
        return err;
    }
    tool::FormView view(img, keyArea, changes, made.size());
    if (view.size() != made.size()) {
        return "size " + std::to_string(view.size());
    }
    Bytes got(made.bytes.size());
    if (!view.readAt(0, got)) {
        return "the stored bytes do not read";
    }
    if (got != made.bytes) {
        const auto at = std::mismatch(got.begin(), got.end(), made.bytes.begin()).first - got.begin();
        return "a byte at " + std::to_string(at) + " differs";
    }
    constexpr uint64_t kPiece = 2 << 20;
    for (const uint64_t from : {uint64_t(made.bytes.size()), made.size() - std::min(made.padding, kPiece)}) {
        Bytes pad(size_t(std::min(made.padding, kPiece)));
        if (!view.readAt(from, pad) || std::count(pad.begin(), pad.end(), 0xFF) != long(pad.size())) {
            return "the padding from " + std::to_string(from) + " is not 0xFF";
        }
    }
    return "";
}

/// The CRC32, MD5, SHA-1 and SHA-256 of each of `forms` (its bytes written to `dir`, then its padding), by
/// Python's zlib and hashlib.
std::vector<tool::Digests> digestsByHand(const fs::path& dir, const std::vector<Made>& forms) {
    // One thread per form and digest: hashlib and zlib leave Python's lock while they hash.
    static const char* script = R"(import hashlib, sys, zlib
from concurrent.futures import ThreadPoolExecutor
ff = memoryview(b'\xff' * (1 << 20))
class Crc:
    def __init__(self):
        self.v = 0
    def update(self, b):
        self.v = zlib.crc32(b, self.v)
    def hexdigest(self):
        return '%08x' % self.v
def digest(job):
    path, pad, make = job
    h = make()
    with open(path, 'rb') as f:
        h.update(f.read())
    while pad > 0:
        h.update(ff[:min(pad, len(ff))])
        pad -= min(pad, len(ff))
    return h.hexdigest()
jobs = [(path, int(pad), make) for path, pad in (a.rsplit(':', 1) for a in sys.argv[1:])
        for make in (Crc, hashlib.md5, hashlib.sha1, hashlib.sha256)]
with ThreadPoolExecutor(8) as pool:
    out = list(pool.map(digest, jobs))
for i in range(0, len(out), 4):
    print(*out[i:i + 4])
)";
    std::vector<std::string> args = {"-c", script};
    for (size_t i = 0; i < forms.size(); i++) {
        const fs::path p = dir / ("form" + std::to_string(i) + ".bin");
        writeBytes(p, forms[i].bytes);
        args.push_back(p.string() + ":" + std::to_string(forms[i].padding));
    }
    const Result r = runProgram("python3", args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<tool::Digests> out;
    std::istringstream lines(r.out);
    tool::Digests d;
    while (lines >> d.crc32 >> d.md5 >> d.sha1 >> d.sha256) {
        out.push_back(d);
    }
    return out;
}

/// What a test verifies: the image on disk (one file, or two parts) and its key area size.
struct Disk {
    Bytes bytes;
    size_t keyArea = 0;
    bool split = false;
};

/// Writes `disk` to `dir` and verifies it as check does under `policy`.
tool::ImageVerdict verify(const fs::path& dir, const Disk& disk, const tool::FormPolicy& policy) {
    const size_t partSize = disk.split ? (disk.bytes.size() / 2 + 0x1FF) & ~size_t(0x1FF) : 0;
    writeImage(dir, disk.bytes, partSize);
    tool::SplitImage img;
    std::string err;
    tool::ImageVerdict v;
    EXPECT_TRUE(img.openSplit((dir / "game.xci").string(), err)) << err;
    EXPECT_EQ(img.parts().size(), disk.split ? 2u : 1u);
    EXPECT_TRUE(tool::verifyImage(img, disk.keyArea, img.parts(), policy, "", false, v, err)) << err;
    return v;
}

std::string failures(const tool::ImageVerdict& v) {
    std::string s;
    for (const tool::Check& c : v.checks) {
        s += c.ok ? "" : c.what + ": " + c.detail + "\n";
    }
    return s;
}

std::vector<Changes> changesOf(const std::vector<tool::FormDigests>& forms) {
    std::vector<Changes> out;
    for (const tool::FormDigests& f : forms) {
        out.push_back(f.changes);
    }
    return out;
}

struct FormCase {
    const char* name;
    bool untrimmed = false, keyArea = false, split = false, blankOnDisk = false;
    std::vector<Changes> datForms; ///< the DAT holds entries of these forms' sizes
    std::vector<Changes> computed; ///< the forms then computed, in order
};

using testsupport::PrintTo;

class FormDigestsTable : public ImageToolTest, public ::testing::WithParamInterface<FormCase> {};

// Each form computed is the one asked for, and its digests are those of its bytes made by hand.
TEST_P(FormDigestsTable, EachFormIsItsBytesMadeByHand) {
    const FormCase& c = GetParam();
    Disk disk{biggerImage(), c.keyArea ? kKeyArea : 0, c.split};
    if (c.blankOnDisk) {
        std::fill_n(disk.bytes.begin() + 0x7000, 0x200, 0xFF);
    }
    if (c.untrimmed) {
        disk.bytes.resize(disk.bytes.size() + 0x30000, 0xFF);
    }
    if (c.keyArea) {
        const Bytes key = fixtures::noise(kKeyArea, 11);
        disk.bytes.insert(disk.bytes.begin(), key.begin(), key.end());
    }
    std::vector<std::uint64_t> datSizes;
    for (const Changes& f : c.datForms) {
        datSizes.push_back(makeForm(disk.bytes, disk.keyArea, f).size());
    }
    const tool::FormPolicy policy{[&](std::uint64_t size) {
                                      return std::find(datSizes.begin(), datSizes.end(), size) !=
                                             datSizes.end();
                                  },
                                  false,
                                  {}};

    const tool::ImageVerdict v = verify(dir, disk, policy);
    EXPECT_TRUE(v.ok) << failures(v);
    ASSERT_EQ(changesOf(v.forms), c.computed);
    // The verdict's analysis gives the same forms again (as a cache of verdicts asks it).
    EXPECT_EQ(changesOf(tool::chooseForms(v.analysis, disk.keyArea, policy)), c.computed);
    std::vector<Made> made;
    for (const Changes& f : c.computed) {
        made.push_back(makeForm(disk.bytes, disk.keyArea, f));
    }
    const std::vector<tool::Digests> expected = digestsByHand(dir, made);
    ASSERT_EQ(expected.size(), made.size());
    for (size_t i = 0; i < made.size(); i++) {
        const std::string form = tool::formName(v.forms[i].changes);
        EXPECT_EQ(v.forms[i].size, made[i].size()) << form;
        EXPECT_EQ(v.forms[i].digests.crc32, expected[i].crc32) << form;
        EXPECT_EQ(v.forms[i].digests.md5, expected[i].md5) << form;
        EXPECT_EQ(v.forms[i].digests.sha1, expected[i].sha1) << form;
        EXPECT_EQ(v.forms[i].digests.sha256, expected[i].sha256) << form;
        EXPECT_EQ(viewDiffers(dir, disk.keyArea, v.forms[i].changes, made[i]), "") << form << ": its view";
    }
    EXPECT_EQ(v.digests.sha256, v.forms[0].digests.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, FormDigestsTable,
    ::testing::Values(
        FormCase{"TrimmedOfAnUntrimmedImageAlways", true, false, false, false, {}, {{}, {T}}},
        FormCase{"NothingMoreOfATrimmedImageWithoutADat", false, false, false, false, {}, {{}}},
        FormCase{"CertificateBlankedForAnEntryOfItsSize", false, false, false, false, {{B}}, {{}, {B}}},
        FormCase{"NoBlankedFormOfABlankedCertificate", false, false, false, true, {{}}, {{}}},
        FormCase{"KeyAreaRemoved", false, true, false, false, {{K}}, {{}, {K}, {B, K}}},
        FormCase{
            "TrimmedAndKeyAreaRemoved", true, true, false, false, {{T, K}}, {{}, {T}, {T, K}, {T, B, K}}},
        FormCase{"TrimmedAndCertificateBlanked", true, false, false, false, {{T, B}}, {{}, {T}, {T, B}}},
        FormCase{"EveryFormButFull",
                 true,
                 true,
                 false,
                 false,
                 {{}, {K}, {T}, {T, K}},
                 {{}, {B}, {K}, {B, K}, {T}, {T, B}, {T, K}, {T, B, K}}},
        FormCase{"SplitInTwoPartsWithAKeyArea",
                 true,
                 true,
                 true,
                 false,
                 {{B, K}, {T}},
                 {{}, {K}, {B, K}, {T}, {T, B}}},
        FormCase{"FullWithCertificateBlankedAndKeyAreaRemoved",
                 false,
                 true,
                 false,
                 false,
                 {{F, K}},
                 {{}, {F, K}, {F, B, K}}}),
    testsupport::caseName);

// The full form of a trimmed image equals what md5sum, sha1sum, sha256sum and zlib's CRC32 make of the
// image followed by 0xFF up to the full image size of its card, written out by hand.
TEST_F(ImageToolTest, FullFormIsTheImagePaddedByHandAsTheSystemToolsHashIt) {
    const Bytes img = sampleImage();
    const tool::ImageVerdict v =
        verify(dir, {img, 0, false}, {[](std::uint64_t size) { return size == kFullOf1GB; }, false, {}});
    EXPECT_TRUE(v.ok) << failures(v);
    // The blanked form has the full form's size too.
    ASSERT_EQ(changesOf(v.forms), (std::vector<Changes>{{}, {F}, {F, B}}));
    EXPECT_EQ(v.forms[1].size, kFullOf1GB);
    // The padded image written out by hand (and removed at the end), each tool run on it at once.
    {
        std::ofstream out(dir / "padded.xci", std::ios::binary);
        out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
        const std::string ff(1 << 20, '\xff');
        for (uint64_t left = kFullOf1GB - img.size(); left > 0; left -= std::min<uint64_t>(left, ff.size())) {
            out.write(ff.data(), std::streamsize(std::min<uint64_t>(left, ff.size())));
        }
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(fs::file_size(dir / "padded.xci"), kFullOf1GB);
    const Result r = runProgram("bash",
                                {"-c", "md5sum padded.xci > md5.txt & sha1sum padded.xci > sha1.txt & "
                                       "sha256sum padded.xci > sha256.txt & python3 -c '"
                                       "import zlib\nc = 0\nwith open(\"padded.xci\", \"rb\") as f:\n"
                                       "    while b := f.read(1 << 20):\n        c = zlib.crc32(b, c)\n"
                                       "print(\"%08x\" % c)' > crc32.txt; wait"},
                                dir);
    fs::remove(dir / "padded.xci");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto sum = [&](const char* name) {
        const std::string out = slurp(dir / name);
        return out.substr(0, out.find_first_of(" \n"));
    };
    EXPECT_EQ(v.forms[1].digests.md5, sum("md5.txt"));
    EXPECT_EQ(v.forms[1].digests.sha1, sum("sha1.txt"));
    EXPECT_EQ(v.forms[1].digests.sha256, sum("sha256.txt"));
    EXPECT_EQ(v.forms[1].digests.crc32, sum("crc32.txt"));
    // The image as it is stays the file's own.
    EXPECT_EQ(v.forms[0].digests.md5, sumOf("md5sum", dir / "game.xci"));
}

// The digest of bytes followed by n bytes of 0xFF, the CRC32 by arithmetic alone, equals that of the
// bytes and the 0xFF hashed, for every digest, lengths on and off powers of two and prefixes of any length.
TEST(RunningDigest, BlankBytesAppendedEqualThoseHashed) {
    const Bytes noise = fixtures::noise(1000, 3);
    const std::vector<Bytes> prefixes = {{}, {0x61}, noise};
    const std::vector<uint64_t> lengths = {0, 1, 2, 3, 7, 255, 4096, (1 << 20) + 3, 5 << 20};
    const Bytes ff(5 << 20, 0xFF);
    for (const Bytes& prefix : prefixes) {
        for (const uint64_t n : lengths) {
            for (const tool::DigestKind kind : tool::kDigestKinds) {
                SCOPED_TRACE(std::to_string(prefix.size()) + " bytes, then " + std::to_string(n) +
                             " of 0xFF, kind " + std::to_string(int(kind)));
                tool::RunningDigest hashed(kind), appended(kind);
                hashed.update(prefix);
                hashed.update(std::span(ff).first(size_t(n)));
                appended.update(prefix);
                const std::unique_ptr<tool::RunningDigest> copy = appended.clone();
                appended.updateBlank(n);
                EXPECT_EQ(appended.finish(), hashed.snapshot());
                // A clone goes on apart from its original.
                copy->update(std::span(ff).first(size_t(n)));
                EXPECT_EQ(copy->finish(), hashed.finish());
            }
        }
    }
}

// A full form (padded past the file's end) has its CRC32 whatever is asked, its padding hashed only for
// the full forms the policy's question picks (an entry could match their CRC32), and the padding hashed
// heard of; the digests made so are those of the form computed in full.
TEST_F(ImageToolTest, FullFormHashesItsPaddingOnlyWhenAsked) {
    const Bytes img = sampleImage();
    const uint64_t padding = kFullOf1GB - img.size();
    const auto verifyAsking = [&](std::function<bool(uint64_t, const std::string&)> ask, uint64_t& planned,
                                  uint64_t& hashed, std::vector<std::string>& asked) {
        writeImage(dir, img, 0);
        tool::SplitImage file;
        std::string err;
        tool::ImageVerdict v;
        EXPECT_TRUE(file.openSplit((dir / "game.xci").string(), err)) << err;
        planned = hashed = 0;
        const tool::FormPolicy policy{[](std::uint64_t size) { return size == kFullOf1GB; }, false,
                                      [&, ask](uint64_t size, const std::string& crc) {
                                          EXPECT_EQ(size, kFullOf1GB);
                                          asked.push_back(crc);
                                          return ask(size, crc);
                                      }};
        const tool::PaddingWatch watch{[&](uint64_t n) { planned += n; }, [&](uint64_t n) { hashed += n; }};
        EXPECT_TRUE(tool::verifyImage(file, 0, file.parts(), policy, "", false, v, err, watch)) << err;
        EXPECT_TRUE(v.ok) << failures(v);
        EXPECT_EQ(changesOf(v.forms), (std::vector<Changes>{{}, {F}, {F, B}}));
        return v;
    };
    uint64_t planned = 0, hashed = 0;
    std::vector<std::string> asked;
    const tool::ImageVerdict reference =
        verify(dir, {img, 0, false}, {[](std::uint64_t size) { return size == kFullOf1GB; }, false, {}});

    const tool::ImageVerdict none =
        verifyAsking([](uint64_t, const std::string&) { return false; }, planned, hashed, asked);
    EXPECT_EQ(planned, 0u);
    EXPECT_EQ(hashed, 0u);
    EXPECT_EQ(asked,
              (std::vector<std::string>{reference.forms[1].digests.crc32, reference.forms[2].digests.crc32}));
    for (size_t i : {1, 2}) {
        EXPECT_EQ(none.forms[i].digests.crc32, reference.forms[i].digests.crc32);
        EXPECT_EQ(none.forms[i].digests.md5 + none.forms[i].digests.sha1 + none.forms[i].digests.sha256, "");
    }
    EXPECT_EQ(none.forms[0].digests.md5, reference.forms[0].digests.md5);

    asked.clear();
    const std::string blankedCrc = reference.forms[2].digests.crc32;
    const tool::ImageVerdict one = verifyAsking(
        [&](uint64_t, const std::string& crc) { return crc == blankedCrc; }, planned, hashed, asked);
    EXPECT_EQ(planned, padding);
    EXPECT_EQ(hashed, padding);
    EXPECT_EQ(one.forms[1].digests.md5, "");
    EXPECT_EQ(one.forms[1].digests.crc32, reference.forms[1].digests.crc32);
    EXPECT_EQ(one.forms[2].digests.crc32, reference.forms[2].digests.crc32);
    EXPECT_EQ(one.forms[2].digests.md5, reference.forms[2].digests.md5);
    EXPECT_EQ(one.forms[2].digests.sha1, reference.forms[2].digests.sha1);
    EXPECT_EQ(one.forms[2].digests.sha256, reference.forms[2].digests.sha256);
}

// Behind a key area the card's checks see card offsets: a flipped byte of a file fails that file alone, and
// the key area's own bytes change the image's digests but not those of the form without them.
TEST_F(ImageToolTest, KeyAreaImageIsCheckedAtCardOffsets) {
    const Bytes card = biggerImage();
    Bytes disk = fixtures::noise(kKeyArea, 12);
    disk.insert(disk.end(), card.begin(), card.end());
    const tool::FormPolicy policy{[&](std::uint64_t size) { return size == card.size(); }, false, {}};
    const tool::ImageVerdict sound = verify(dir, {disk, kKeyArea, false}, policy);
    EXPECT_TRUE(sound.ok) << failures(sound);
    ASSERT_EQ(changesOf(sound.forms), (std::vector<Changes>{{}, {K}, {B, K}}));

    Bytes otherKey = disk;
    otherKey[0x80] ^= 1;
    const tool::ImageVerdict rekeyed = verify(dir, {otherKey, kKeyArea, false}, policy);
    EXPECT_TRUE(rekeyed.ok) << failures(rekeyed);
    EXPECT_NE(rekeyed.forms[0].digests.md5, sound.forms[0].digests.md5);
    EXPECT_EQ(rekeyed.forms[1].digests.md5, sound.forms[1].digests.md5);

    Bytes damaged = disk;
    damaged[kKeyArea + Layout{card}.fileData(2, 0) + 5] ^= 1;
    const tool::ImageVerdict bad = verify(dir, {damaged, kKeyArea, false}, policy);
    EXPECT_EQ(bad.failed, 1u) << failures(bad);
    ASSERT_FALSE(bad.checks.empty());
    EXPECT_EQ(bad.checks[0].what, "secure/program.dat");
}

// What is not a card, or not all of one, has no forms it cannot be: not a card image has only itself; an
// incomplete one no trimmed or full form, even when every form is asked for.
TEST_F(ImageToolTest, OnlyTheFormsAnImageCanTake) {
    const tool::FormPolicy all{{}, true, {}};
    const tool::ImageVerdict noise = verify(dir, {fixtures::noise(300000, 13), 0, false}, all);
    EXPECT_EQ(changesOf(noise.forms), (std::vector<Changes>{{}}));
    EXPECT_FALSE(noise.ok);

    Bytes cut = biggerImage();
    cut.erase(cut.end() - 0x400, cut.end());
    const tool::ImageVerdict incomplete = verify(dir, {cut, 0, false}, all);
    EXPECT_EQ(changesOf(incomplete.forms), (std::vector<Changes>{{}, {B}}));
    EXPECT_FALSE(incomplete.ok);
}

} // namespace
} // namespace images_test
