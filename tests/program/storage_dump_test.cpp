// Storage dumps (full image with and without certificate, exFAT and FAT32 rows, certificate, raw
// partitions) of small card images with partition sizes at the chunk boundaries: the files the program
// leaves on the SD card, its final screen, and the progress lines it presents on the way.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hzn/fs.h"
#include "support/xci_builder.h"
#include "support/program_session.h"
#include "support/program_support.h"
#include "support/cases.h"

using namespace progtest;

namespace {

// The chunk length the expectations below count in: one storage read per kMiB of a partition, and
// one progress point every 10 * kMiB.
constexpr uint64_t kMiB = 1048576;
// 131072 bytes, less than one chunk, so copying partition 0 takes a single read and shows a single
// progress point, at 0%.
constexpr uint64_t kPartition0 = 0x20000;

/// Storage partition 1 sizes at the chunk boundaries (the secure partition padded to that size).
const std::vector<uint64_t> kPartition1Sizes = {0, kMiB, 10 * kMiB + 1, 20 * kMiB};

// Builds the image for a size once and keeps it for later tests; an empty vector marks a size not
// built yet. The returned reference stays valid while other sizes are added, because std::map does
// not move its elements.
const std::vector<uint8_t>& imageWithPartition1(uint64_t size) {
    static std::map<uint64_t, std::vector<uint8_t>> cache;
    auto& img = cache[size];
    if (img.empty()) {
        fixtures::XciLayout layout;
        layout.update = {{"update.bin", fixtures::noise(3000, 7)}};
        layout.normal = {{"control.nca", fixtures::noise(5000, 8)}};
        layout.partition0Size = kPartition0;
        // Size 0 is made by leaving the secure partition out altogether.
        layout.noSecure = size == 0;
        layout.partition1Size = size;
        layout.seed = size + 11;
        img = fixtures::buildXci(layout);
    }
    return img;
}

// A function around the macro, so that callers can pass a braced list: the preprocessor would
// split the list at its commas.
void expectScreen(const std::string& screen, const std::vector<std::string>& want) {
    EXPECT_SCREEN(screen, want);
}

// The final screen of an image dump that succeeds. `row` indexes `titles`, so it must be 0 to 3;
// odd rows are the ones without certificate and have a third step.
std::vector<std::string> imageScreen(int row, uint64_t p1) {
    static const char* titles[4] = {"Dumping full Game Cartridge - with Certificate (game.xci)",
                                    "Dumping full Game Cartridge - without Certificate (game.xci)",
                                    "Dumping full Game Cartridge - with Certificate (Splitted 2gb Fat32)",
                                    "Dumping full Game Cartridge - without Certificate (Splitted 2gb Fat32)"};
    std::string steps = row % 2 ? "3" : "2";
    std::vector<std::string> s = {titles[row],
                                  "",
                                  "Step 1/" + steps + ".. Dump (Header) (Update) (secure)",
                                  "Partition size = " + std::to_string(kPartition0),
                                  "Done!",
                                  "Step 2/" + steps + ".. Dump (Game data)",
                                  "Partition size = " + std::to_string(p1),
                                  "Done!"};
    // The third step of the odd rows adds a second "Done!" with the prompt on the same line; on
    // even rows the prompt stands alone.
    s.push_back(row % 2 ? "Done!" + kPrompt : kPrompt);
    return s;
}

// Names of the direct entries only, folders included. The set makes the comparison independent of
// directory order, and an unexpected extra entry fails it just as a lacking one does.
std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

struct StorageCase {
    uint64_t partition1;
    int row;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter in failures.
void PrintTo(const StorageCase& c, std::ostream* os) {
    *os << "row " << c.row << ", partition 1 of " << c.partition1;
}

class StorageDump : public testing::TestWithParam<StorageCase> {};

// Runs the real program once per size and row, then compares what it left on the SD card with
// bytes cut from the source image.
TEST_P(StorageDump, WritesTheCardBytes) {
    const auto [p1, row] = GetParam();
    const auto& img = imageWithPartition1(p1);
    TempDir tmp;
    auto card = tmp / "card.xci";
    writeFile(card, img);
    auto sd = tmp / "sd";
    std::vector<std::string> args = {"--card",   card.string(), "--sd",   sd.string(),
                                     "--screen", "-",           "--keys", keysToRow(row) + "A"};
    if (row == 2 || row == 3) {
        args.push_back("--sd-fat32"); // the FAT32 rows on a FAT32 card
    }
    ProcessResult r = runCarddump(args);
    // There is no storage partition 2: that dump fails, and the headless run says so.
    ASSERT_EQ(r.status, row == 10 ? 3 : 0) << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    auto dir = programDir(sd);
    // The image expected from the odd rows: the card's bytes with the 512 certificate bytes, 28672
    // up to 29184, overwritten by 0xFF.
    std::vector<uint8_t> blanked = img;
    std::fill(blanked.begin() + 28672, blanked.begin() + 29184, 0xFF);
    // The image file is partition 0 followed directly by partition 1, so one cut at kPartition0
    // gives both raw dumps; for size 0 the second is empty.
    std::vector<uint8_t> p0(img.begin(), img.begin() + kPartition0),
        p1b(img.begin() + kPartition0, img.end());
    switch (row) {
    case 0:
    case 1:
    case 2:
    case 3:
        expectScreen(r.out, imageScreen(row, p1));
        EXPECT_EQ(filesIn(dir), std::set<std::string>{"game.xci"});
        // Compared inside EXPECT_TRUE, so a mismatch reports only false instead of listing bytes
        // of the images.
        EXPECT_TRUE(readFile(dir / "game.xci") == (row % 2 ? blanked : img));
        break;
    case 4:
        expectScreen(r.out, {"Dumping Game Certificate (cert.bin)", "", "Done!", kPrompt});
        EXPECT_EQ(filesIn(dir), std::set<std::string>{"cert.bin"});
        EXPECT_TRUE(readFile(dir / "cert.bin") ==
                    std::vector<uint8_t>(img.begin() + 28672, img.begin() + 29184));
        break;
    case 8:
        expectScreen(r.out, {"Dump Partition 0 (Raw)", "", "Handle = *", "System title-version = *",
                             "Opened card", "Total size = " + std::to_string(kPartition0), "Done!", kPrompt});
        EXPECT_TRUE(readFile(dir / "out.bin") == p0);
        break;
    case 9:
        expectScreen(r.out, {"Dump Partition 1 (Raw)", "", "Handle = *", "Opened card",
                             "Total size = " + std::to_string(p1), "Done!", kPrompt});
        EXPECT_TRUE(readFile(dir / "out.bin") == p1b);
        break;
    case 10: // there is no storage partition 2
        expectScreen(r.out, {"Dump Partition 2 (Raw)", "", "Handle = *", "MountGameCard failed *", kPrompt});
        // The failed mount must come before the output file is created, so not even an empty
        // out.bin may remain.
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
        break;
    }
}

// Pairs the four sizes with eight rows, 32 cases. Rows 5 to 7 are left out, and WritesTheCardBytes
// has no branch for them.
std::vector<StorageCase> storageCases() {
    std::vector<StorageCase> cases;
    for (uint64_t p1 : kPartition1Sizes) {
        for (int row : {0, 1, 2, 3, 4, 8, 9, 10}) {
            cases.push_back({p1, row});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Program, StorageDump, testing::ValuesIn(storageCases()), [](const auto& info) {
    return "Partition1Size" + std::to_string(info.param.partition1) + "Row" + std::to_string(info.param.row);
});

// Separates progress lines from titles that also start with "Dumping ". "Dumping cert.bin" still
// counts as progress, which the certificate test relies on. rfind with position 0 matches only at
// the start of the line.
bool isProgress(const std::string& l) {
    return l.rfind("Dumping ", 0) == 0 && l.rfind("Dumping full ", 0) != 0 &&
           l.rfind("Dumping Game ", 0) != 0;
}

// The progress lines presented while a partition is copied, in order.
std::vector<std::string> rawProgress(uint64_t size) {
    std::vector<std::string> out;
    // For 10 MiB + 1 the offsets are 0 and 10485760, giving 0% and, rounded down, 99%; for 20 MiB
    // they give 0% and 50%. Size 0 never enters the loop, which also avoids dividing by zero.
    for (uint64_t off = 0; off < size; off += 10 * kMiB) {
        out.push_back("Dumping " + std::to_string(off * 100 / size) + "% [" + std::to_string(off) + " / " +
                      std::to_string(size) + " bytes]");
    }
    return out;
}

class RawProgress : public testing::TestWithParam<uint64_t> {};

// Runs in-process with recording on, since the final screen no longer shows the intermediate
// lines. In the scan count, nine rows at two scans each plus one for A make 19, and the rounded-up
// quotient adds 0, 1, 2 and 2 for the four sizes.
TEST_P(RawProgress, ShowsTheOffsetOfEachTenthChunk) {
    const uint64_t size = GetParam();
    Session s;
    s.cards = {imageCard(imageWithPartition1(size))};
    s.keys = keysToRow(9) + "A";
    s.record = true;
    s.run();
    EXPECT_TRUE(s.leaks.empty());
    std::vector<std::string> seen;
    for (const auto& l : s.transcript) {
        if (l == "Starting..." || isProgress(l) || l == "Done!") {
            seen.push_back(l);
        }
    }
    std::vector<std::string> want = {"Starting..."};
    for (const auto& l : rawProgress(size)) {
        want.push_back(l);
    }
    want.push_back("Done!");
    EXPECT_EQ(seen, want);
    // One scan per progress point during the dump, besides the menu's scans.
    EXPECT_EQ(s.scans, uint64_t(9 * 2 + 1 + (size + 10 * kMiB - 1) / (10 * kMiB)));
}

INSTANTIATE_TEST_SUITE_P(Program, RawProgress, testing::ValuesIn(kPartition1Sizes), testsupport::caseName);

class ImageProgress : public testing::TestWithParam<uint64_t> {};

// Each percentage is relative to the partition being copied, not to the whole image, so step 2
// starts again at 0%. With an empty partition 1, "Done!" follows the step 2 heading directly.
TEST_P(ImageProgress, RestartsThePercentageInStepTwo) {
    const uint64_t size = GetParam();
    Session s;
    s.cards = {imageCard(imageWithPartition1(size))};
    s.keys = "A";
    s.record = true;
    s.run();
    EXPECT_TRUE(s.leaks.empty());
    std::vector<std::string> seen;
    for (const auto& l : s.transcript) {
        if (l.rfind("Step ", 0) == 0 || isProgress(l) || l == "Done!") {
            seen.push_back(l);
        }
    }
    std::vector<std::string> want = {"Step 1/2.. Dump (Header) (Update) (secure)", "Dumping 0%", "Done!",
                                     "Step 2/2.. Dump (Game data)"};
    for (uint64_t off = 0; off < size; off += 10 * kMiB) {
        want.push_back("Dumping " + std::to_string(off * 100 / size) + "%");
    }
    want.push_back("Done!");
    EXPECT_EQ(seen, want);
}

INSTANTIATE_TEST_SUITE_P(Program, ImageProgress, testing::ValuesIn(kPartition1Sizes), testsupport::caseName);

// The image rows send one request each way per chunk: the storage read, then the write of the image file;
// the file's size is asked only where a file is opened for appending or its certificate is patched.
TEST(ImageRequests, OneEachWayPerChunk) {
    const uint64_t p1 = 20 * kMiB;
    // One chunk for partition 0 and 20 for partition 1, 21 in all. The plain division is right
    // only because p1 is a multiple of kMiB; a remainder would need one more.
    const size_t chunks = 1 + p1 / kMiB;
    for (int row : {0, 1, 2, 3}) {
        SCOPED_TRACE("row " + std::to_string(row));
        Session s;
        s.cards = {imageCard(imageWithPartition1(p1))};
        // Set before the run, so that rows 2 and 3 work on a FAT32 card.
        s.sd->options().fat32 = row >= 2;
        s.keys = keysToRow(row) + "A";
        s.run();
        expectScreen(s.text, imageScreen(row, p1));
        size_t reads = 0, sizes = 0;
        for (size_t i = 0; i < s.requests.size(); ++i) {
            const Request& r = s.requests[i];
            if (r.interface == "IStorage" && r.cmd == FsStorageCmd_Read) {
                ++reads;
                // Guards the look at the following request: a read that ends the log fails here
                // instead of indexing past the end.
                ASSERT_LT(i + 1, s.requests.size());
                const Request& next = s.requests[i + 1];
                EXPECT_TRUE(next.interface == "IFile" && next.cmd == FsFileCmd_Write)
                    << "after the read at " << r.args[0] << ": " << next.interface << " " << next.name;
            } else if (r.interface == "IFile" && r.cmd == FsFileCmd_GetSize) {
                // The total must come to 1 for row 0, 2 for rows 1 and 2, and 3 for row 3, where
                // both extra queries apply.
                ++sizes;
            }
        }
        EXPECT_EQ(reads, chunks);
        // Step 2 opens the image for appending; the FAT32 rows measure it there once; rows 1 and 3 patch.
        EXPECT_EQ(sizes, 1u + (row >= 2) + (row % 2));
    }
}

// A progress point presents the screen once: a partition 1 of 20 chunks (progress points after chunks 1
// and 11) presents two frames more than an empty one.
TEST(ImageProgress, OnePresentationPerProgressPoint) {
    // Subtracting two complete runs cancels the frames they share, such as those of the menu and
    // headings, so the test need not know that number.
    auto presents = [](uint64_t p1) {
        Session s;
        s.cards = {imageCard(imageWithPartition1(p1))};
        s.keys = "A";
        s.run();
        // Confirms that the run finished normally; frames counted from a failed dump would make
        // the difference meaningless.
        expectScreen(s.text, imageScreen(0, p1));
        return s.presents;
    };
    EXPECT_EQ(presents(20 * kMiB) - presents(0), 2u);
}

// The certificate lies within partition 0, so the size of partition 1 has no bearing on the lines
// expected here.
TEST(CertificateProgress, ShowsZeroPercentThenDone) {
    Session s;
    s.cards = {imageCard(imageWithPartition1(kMiB))};
    s.keys = keysToRow(4) + "A";
    s.record = true;
    s.run();
    std::vector<std::string> seen;
    for (const auto& l : s.transcript) {
        if (isProgress(l) || l == "Done!") {
            seen.push_back(l);
        }
    }
    // The parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(seen, (std::vector<std::string>{"Dumping cert.bin", "Dumping 0%", "Done!"}));
    EXPECT_TRUE(s.leaks.empty());
}

} // namespace
