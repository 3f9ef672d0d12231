// The views of an image's forms: every byte of each view equals the image changed by hand (cut, padded with
// 0xFF, certificate set to 0xFF, key area erased), whole and in reads across every boundary; and reads of a
// split image from several threads at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "cardformat/card_layout.h"
#include "images/card/form_digests.h"
#include "images/card/form_view.h"
#include "images/reading/split_image.h"
#include "support/cases.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace format = hzn::format;
using testsupport::PrintTo;
using tool::FormChange;

constexpr uint64_t kKey = format::kKeyAreaSize;
// Counted from the card's start: with a key area in front, the certificate lies that many bytes
// further on in the file.
constexpr uint64_t kCertAt = format::kCertOffset;

struct ViewCase {
    const char* name;
    // keyArea plus cardSize is the file's length. dataEnd and fullSize count from the card's
    // start, so a key area in front shifts both. byHand uses dataEnd only for Trimmed and fullSize
    // only for Full; the boundary reads use dataEnd in each case.
    uint64_t keyArea, cardSize, dataEnd, fullSize;
    std::vector<FormChange> changes;
};

/// The form made by hand from the file's bytes, one change after another.
Bytes byHand(const Bytes& file, const ViewCase& c) {
    // Only membership counts: the steps below run in a fixed order, whatever the order of the
    // list.
    const auto has = [&](FormChange x) { return std::count(c.changes.begin(), c.changes.end(), x) > 0; };
    Bytes key(file.begin(), file.begin() + long(c.keyArea));
    Bytes card(file.begin() + long(c.keyArea), file.end());
    if (has(FormChange::Trimmed)) {
        card.resize(c.dataEnd);
    }
    if (has(FormChange::Full)) {
        // Only the bytes added become 0xFF. A card of 0x9000 bytes with its data end at 0x8000
        // keeps its last 0x1000 bytes and gains 0x3000 up to 0xC000.
        card.resize(c.fullSize, 0xFF);
    }
    if (has(FormChange::CertificateBlanked)) {
        // The fill does not grow the card, so a cut made before it must leave the whole
        // certificate in place.
        std::fill(card.begin() + long(kCertAt), card.begin() + long(kCertAt + format::kCertSize), 0xFF);
    }
    if (has(FormChange::KeyAreaRemoved)) {
        // Erasing the key area moves the card to offset 0 of the result. The steps above are
        // unaffected, as they work on the card alone.
        key.clear();
    }
    key.insert(key.end(), card.begin(), card.end());
    return key;
}

class FormViewBytes : public ::testing::TestWithParam<ViewCase> {};

TEST_P(FormViewBytes, EqualTheImageChangedByHandWholeAndAcrossEveryBoundary) {
    const ViewCase& c = GetParam();
    const Bytes file = fixtures::noise(c.keyArea + c.cardSize, 7);
    const Bytes want = byHand(file, c);
    format::MemorySource src(std::make_shared<const std::vector<uint8_t>>(file));
    // The view is told neither the data end nor the full size: the length of the expected bytes is
    // its only word on where a trimmed or padded form ends.
    tool::FormView view(src, c.keyArea, c.changes, want.size());
    ASSERT_EQ(view.size(), want.size());

    Bytes whole(want.size());
    ASSERT_TRUE(view.readAt(0, whole));
    EXPECT_TRUE(whole == want);

    // Around each place where the view's bytes change kind: the key area's end, the certificate's two
    // ends, the data end, the file's end and the view's end, with and without the key area in front.
    std::vector<uint64_t> edges;
    // The card starts at keyArea in a view that keeps the key area and at 0 in one that drops it,
    // so both bases are tried. Without a key area the two coincide and the same edges are read
    // twice.
    for (const uint64_t base : {uint64_t(0), c.keyArea}) {
        for (const uint64_t at : {base, base + kCertAt, base + kCertAt + format::kCertSize, base + c.dataEnd,
                                  base + c.cardSize, uint64_t(want.size())}) {
            edges.push_back(at);
        }
    }
    for (const uint64_t edge : edges) {
        for (const uint64_t before : {1, 0x10, 0x211}) {
            // With 0 bytes after the edge a read stops exactly on it; the other lengths cross it.
            for (const uint64_t after : {0, 1, 0x33, 0x400}) {
                // Keeps the unsigned subtraction from wrapping at edges near 0.
                const uint64_t from = edge > before ? edge - before : 0;
                const uint64_t to = std::min<uint64_t>(edge + after, want.size());
                // Some edges lie past the view. In a view trimmed to 0x8000, the edge at 0x9000
                // gives a start of at least 0x8DEF and an end held to 0x8000, so nothing is left
                // to read.
                if (from >= to) {
                    continue;
                }
                Bytes got(to - from);
                ASSERT_TRUE(view.readAt(from, got)) << from << ".." << to;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + long(from)))
                    << "bytes " << from << ".." << to;
            }
        }
    }
    // Reads of an odd size one after another, as a reader through a file system makes them.
    Bytes chunked;
    for (uint64_t at = 0; at < want.size(); at += 4099) {
        // The last read is shorter: of 0x8000 bytes, seven reads take 28693 and the eighth takes
        // the remaining 4075.
        Bytes got(std::min<uint64_t>(4099, want.size() - at));
        ASSERT_TRUE(view.readAt(at, got));
        chunked.insert(chunked.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(chunked == want);
    Bytes one(1);
    EXPECT_FALSE(view.readAt(want.size(), one)) << "a read past the end";
    // Offset plus length wraps to 0 here, so a bounds check that merely adds the two would let the
    // read through.
    EXPECT_FALSE(view.readAt(~uint64_t(0), one)) << "a read at an offset that overflows";
    EXPECT_TRUE(view.readAt(want.size(), std::span<uint8_t>())) << "an empty read at the end";
}

const std::vector<FormChange> kTrim = {FormChange::Trimmed}, kFull = {FormChange::Full},
                              kBlank = {FormChange::CertificateBlanked},
                              kNoKey = {FormChange::KeyAreaRemoved};

// A card of 0x9000 bytes carries 0x1000 bytes of noise past its data end, which shows whether a
// view cuts them or keeps them. A card of 0x8000 ends at its data end, so a full view of it pads
// 0x4000 bytes.
INSTANTIATE_TEST_SUITE_P(ImageTool, FormViewBytes,
                         ::testing::Values(ViewCase{"AsIs", 0, 0x9000, 0x8000, 0xC000, {}},
                                           ViewCase{"AsIsWithKeyArea", kKey, 0x9000, 0x8000, 0xC000, {}},
                                           ViewCase{"Trimmed", 0, 0x9000, 0x8000, 0xC000, kTrim},
                                           ViewCase{"Full", 0, 0x8000, 0x8000, 0xC000, kFull},
                                           ViewCase{"FullOfAnUntrimmedImage", 0, 0x9000, 0x8000, 0xC000,
                                                    kFull},
                                           ViewCase{"CertificateBlanked", 0, 0x9000, 0x8000, 0xC000, kBlank},
                                           ViewCase{"KeyAreaRemoved", kKey, 0x9000, 0x8000, 0xC000, kNoKey},
                                           ViewCase{"TrimmedCertificateBlanked",
                                                    0,
                                                    0x9000,
                                                    0x8000,
                                                    0xC000,
                                                    {FormChange::Trimmed, FormChange::CertificateBlanked}},
                                           ViewCase{"FullCertificateBlanked",
                                                    0,
                                                    0x8000,
                                                    0x8000,
                                                    0xC000,
                                                    {FormChange::Full, FormChange::CertificateBlanked}},
                                           ViewCase{"TrimmedKeyAreaRemoved",
                                                    kKey,
                                                    0x9000,
                                                    0x8000,
                                                    0xC000,
                                                    {FormChange::Trimmed, FormChange::KeyAreaRemoved}},
                                           ViewCase{"FullWithKeyArea", kKey, 0x8000, 0x8000, 0xC000, kFull},
                                           ViewCase{"FullCertificateBlankedKeyAreaRemoved",
                                                    kKey,
                                                    0x8000,
                                                    0x8000,
                                                    0xC000,
                                                    {FormChange::Full, FormChange::CertificateBlanked,
                                                     FormChange::KeyAreaRemoved}},
                                           ViewCase{"TrimmedCertificateBlankedWithKeyArea",
                                                    kKey,
                                                    0x9000,
                                                    0x8000,
                                                    0xC000,
                                                    {FormChange::Trimmed, FormChange::CertificateBlanked}}),
                         testsupport::caseName);

/// The image's reads as the file system makes them: shared by every thread, keeping nothing.
struct SharedReads : format::ByteSource {
    // Holds a reference only, so the split image must outlive this object and the views that read
    // through it.
    explicit SharedReads(const tool::SplitImage& s) : split(s) {}
    uint64_t size() const override { return split.size(); }
    bool readAt(uint64_t off, std::span<uint8_t> dst) override {
        // Local to the call, so threads share no string; the reason for a failure is dropped and
        // the view sees only false.
        std::string why;
        return split.readShared(off, dst, why);
    }
    const tool::SplitImage& split;
};

/// Every view of a split image read by eight threads at once, each in its own order: each read gives the
/// bytes of one read of the whole view beforehand; once the last part is cut short, the reads that touch
/// its lost bytes fail in every thread and the others still give the same bytes.
TEST_F(ImageToolTest, SplitImageViewsReadFromManyThreadsAtOnce) {
    Bytes img = mediumImage();
    img.resize(img.size() + 0x30000, 0xFF);
    // Rounding up gives three parts with the last one shorter: 1000 bytes would make 334, 334 and
    // 332, with lostFrom at 668. Without the added 1, a length not divisible by three would spill
    // into a fourth part.
    const uint64_t partSize = img.size() / 3 + 1, lostFrom = 2 * partSize;
    writeImage(dir, img, partSize);
    tool::SplitImage split;
    std::string err;
    ASSERT_TRUE(split.openSplit((dir / "game.xci").string(), err)) << err;
    ASSERT_EQ(split.parts().size(), 3u);
    tool::CardAnalysis a;
    ASSERT_TRUE(tool::analyzeCard(split, a, err)) << err;
    SharedReads shared(split);
    std::vector<std::unique_ptr<tool::FormView>> views;
    std::vector<Bytes> wants;
    for (auto& form : tool::chooseForms(a, 0, tool::FormPolicy{{}, true, {}})) {
        views.push_back(std::make_unique<tool::FormView>(shared, 0, form.changes, form.size));
        wants.emplace_back(views.back()->size());
        // Read on one thread while all parts are intact. These bytes come from the view itself, so
        // the test shows that reads agree with each other; the test above compares views with
        // bytes made by hand.
        ASSERT_TRUE(views.back()->readAt(0, wants.back()));
    }
    ASSERT_EQ(views.size(), 6u) << "as is, trimmed, full, certificate blanked and two combinations";

    const auto readAll = [&](bool cut) {
        // One counter per thread: each thread writes only its own element, so no lock is needed.
        std::vector<int> faults(8, 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < faults.size(); t++) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference, which holds since the threads are joined before readAll returns.
            threads.emplace_back([&, t] {
                for (size_t i = 0; i < views.size(); i++) {
                    // Each thread starts one view further on and wraps round: with six views,
                    // threads 0 and 6 both begin at view 0.
                    const size_t v = (i + t) % views.size();
                    for (uint64_t at = t * 977; at < wants[v].size(); at += 65536 + t) {
                        // Reads are longer than the step, so neighbours overlap: thread 0 steps by
                        // 65536 and reads 70000, sharing 4464 bytes.
                        Bytes got(std::min<uint64_t>(70000, wants[v].size() - at));
                        // The lost bytes run from lostFrom to the image's end. A read ending
                        // exactly at lostFrom misses them, and one starting at or past the image's
                        // end gets only padding, which needs no file. View and image offsets agree
                        // because there is no key area.
                        const bool lost = cut && at + got.size() > lostFrom && at < img.size();
                        const bool ok = views[v]->readAt(at, got);
                        // Equal values are the fault: a read that succeeds on lost bytes, or one
                        // that fails where nothing is lost.
                        if (ok == lost ||
                            (ok && !std::equal(got.begin(), got.end(), wants[v].begin() + long(at)))) {
                            faults[t]++;
                        }
                    }
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        return faults;
    };
    EXPECT_EQ(readAll(false), std::vector<int>(8, 0));
    // Emptying the file takes the bytes away even from a descriptor already open on it, while
    // unlinking the name would leave them readable there. This must follow the round that expects
    // every read to succeed.
    ASSERT_EQ(::truncate((dir / "game.xci2").c_str(), 0), 0);
    EXPECT_EQ(readAll(true), std::vector<int>(8, 0));
    std::string why;
    Bytes one(1);
    EXPECT_FALSE(split.readShared(lostFrom, one, why));
    EXPECT_NE(why.find("game.xci2"), std::string::npos) << why;
    EXPECT_TRUE(split.readError().empty()) << "a shared read keeps nothing";
}

} // namespace
} // namespace images_test
