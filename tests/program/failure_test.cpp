// Every way a storage dump, a file copy, a tree dump or the browser can fail, driven by the fault plan and
// by what is already on the SD card: the exact lines shown, the files left behind, nothing leaked.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/program_cards.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Content planted as the leftover of an earlier run. A dump that truncates or rewrites the file
// before it should changes these seven bytes, and the comparison in the test body shows it.
const Bytes kOld = {'o', 'l', 'd', ' ', 'r', 'u', 'n'};

// One expectation about one path after the run. An engaged but empty `bytes` differs from none:
// `Bytes{}` demands a file of size 0, while `std::nullopt` demands that there is no file.
struct FileState {
    std::string path;           ///< on the SD card
    std::optional<Bytes> bytes; ///< none: the file must not exist
};

/// The files a case expects on the SD card afterwards, from the card image it ran with.
using Files = std::function<std::vector<FileState>(const TestImage&)>;

// One row of a failure table. `image`, `keys`, `faults` and `setup` describe the world before the
// run, `screen` and `files` what must be true after it. The same struct serves the storage,
// certificate, tree and browser tables, so that a single test body checks them all.
struct FailureCase {
    const char* name;
    // A function, not an image, so the row stays small. The test keeps the returned reference
    // through the whole run and hands it to `files`, so the image has to outlive the call.
    const TestImage& (*image)();
    std::string keys;
    std::vector<std::string> faults;
    // May be `nullptr`, which gives an empty function that the test skips; the SD card then starts
    // without an earlier file from this row.
    std::function<void(hzn::os::MemorySdCard&)> setup;
    std::vector<std::string> screen;
    // Must be set, unlike `setup`: the test calls it without a check, and calling an empty
    // `std::function` throws. A row with nothing to compare passes `noFileChecks()`.
    Files files;
};

using testsupport::PrintTo;

class Failure : public testing::TestWithParam<FailureCase> {};

// Runs one row in a fresh session. The screen, the leak list and the open streams are compared
// first, then the files, whose expected bytes are computed from the same image the card was made
// of. A new table needs only rows, as long as its outcome can be put as screen lines plus file
// contents.
TEST_P(Failure, SaysSoAndKeepsWhatWasWritten) {
    const FailureCase& c = GetParam();
    const TestImage& img = c.image();
    Session s;
    s.cards = {imageCard(img.bytes)};
    s.keys = c.keys;
    s.faults = c.faults;
    // Has to come before `run()`, since the dump must find the old file or the blocking directory
    // already in place.
    if (c.setup) {
        c.setup(*s.sd);
    }
    s.run();
    EXPECT_SCREEN(s.text, c.screen);
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(s.openStreams, 0u);
    for (const auto& f : c.files(img)) {
        if (!f.bytes) {
            // A negative size is how a path without a file shows itself here. An empty file has
            // size 0 and would fail this check.
            EXPECT_LT(s.sd->fileSize(f.path), 0) << f.path << " exists";
            continue;
        }
        Bytes got;
        // ASSERT, because comparing the contents of a file that could not be read makes no sense;
        // it leaves the test, so later files of the row are not checked.
        ASSERT_TRUE(s.sd->readWhole(f.path, got)) << f.path << " missing";
        // Size and content are checked apart: a wrong length prints two numbers, which tell how
        // far the dump got, and the content check below only says that the bytes differ instead of
        // printing megabytes of data.
        EXPECT_EQ(got.size(), f.bytes->size()) << f.path;
        EXPECT_TRUE(got == *f.bytes) << f.path << " differs";
    }
}

// Takes the bare name and goes through `programFile`, the same mapping `keptOld` uses, so both
// speak of the same path.
void oldFile(hzn::os::MemorySdCard& sd, const std::string& name) {
    putFile(sd, programFile(name), kOld);
}
// Returns the setup step for a row. The name is captured by value because the lambda is stored in
// the table and runs long after this call has returned.
std::function<void(hzn::os::MemorySdCard&)> old(std::string name) {
    return [name](hzn::os::MemorySdCard& sd) { oldFile(sd, name); };
}
// Puts a directory where the dump wants its output file, which makes opening that file fail
// without any fault in the plan. Takes a path on the SD card, not a bare name as `old` does, so
// rows for the program's own files wrap it in `programFile`.
std::function<void(hzn::os::MemorySdCard&)> dirAt(std::string path) {
    return [path](hzn::os::MemorySdCard& sd) { makeDirs(sd, path); };
}

/// The earlier run's program file `name` is still there, unchanged.
Files keptOld(std::string name) {
    // Compares content as well as existence, so a file that was recreated or emptied does not
    // count as kept.
    return [name](const TestImage&) { return std::vector<FileState>{{programFile(name), kOld}}; };
}
/// `path` does not exist on the SD card.
Files absent(std::string path) {
    // Expects a path on the SD card as it stands; `programFile` is not applied.
    return [path](const TestImage&) { return std::vector<FileState>{{path, std::nullopt}}; };
}
/// An earlier run's split image: game.xci and game.xci1.
void oldImageWithPart(hzn::os::MemorySdCard& sd) {
    oldFile(sd, "game.xci");
    oldFile(sd, "game.xci1");
}
// Has the signature of `Files` itself, so rows name it without calling it. Both parts are checked:
// removing only game.xci1 would already spoil the earlier image.
std::vector<FileState> keptOldImageWithPart(const TestImage&) {
    return {{programFile("game.xci"), kOld}, {programFile("game.xci1"), kOld}};
}

/// No file on the SD card to check.
Files noFileChecks() {
    // The empty list makes the file loop run zero times; screen, leaks and open streams are still
    // checked.
    return [](const TestImage&) { return std::vector<FileState>{}; };
}

// The row numbers here and below tie the tests to the order of the menu. When a menu row is added
// or moved, these constants have to follow, or the cases start another action and fail on the
// title line.
const std::string raw1 = keysToRow(9) + "A";
const std::string raw0 = keysToRow(8) + "A";
const std::string cert = keysToRow(4) + "A";
const std::string tree1 = keysToRow(6) + "A";
const std::string view1 = keysToRow(12) + "A";
// Partition 1 of the small image is 10 MiB and one byte, 10485761 in all, so its size is no
// multiple of 1 MiB and the last chunk of a dump is a short one.
const std::string p1Size = "Total size = " + std::to_string(10 * kMiB + 1);
const std::string rawTitle = "Dump Partition 1 (Raw)";
const std::string imgTitle = "Dumping full Game Cartridge - without Certificate (game.xci)";
const std::string certTitle = "Dumping Game Certificate (cert.bin)";
// Heading for the dump without certificate, which has three steps. The dump with certificate has
// two and prints "Step 1/2..", so its row spells the line out.
const std::string step1 = "Step 1/3.. Dump (Header) (Update) (secure)";

// The first `n` bytes, as a copy: what a dump that stopped early must have left. `n` must not
// exceed the size of `b`, since nothing checks it and the iterator would run past the end.
Bytes head(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + long(n));
}

// Failures of the handle, the storage or the size come before out.bin is opened, so those rows
// plant an old file and demand it back. Once copying has begun, the rows demand the exact prefix
// that was written before the error.
INSTANTIATE_TEST_SUITE_P(
    RawDump, Failure,
    testing::Values(
        FailureCase{"NoCardHandle",
                    smallImage,
                    raw1,
                    {"card-handle"},
                    old("out.bin"),
                    {rawTitle, "", "GetGameCardHandle failed", kPrompt},
                    keptOld("out.bin")},
        // The first storage request is the partition-zero workaround's; the second is the dump's own.
        FailureCase{"NoStorage",
                    smallImage,
                    raw1,
                    {"open-storage@2=d5402"},
                    old("out.bin"),
                    {rawTitle, "", "Handle = *", "MountGameCard failed d5402", kPrompt},
                    keptOld("out.bin")},
        FailureCase{"NoSize",
                    smallImage,
                    raw1,
                    {"storage-size=1e02"},
                    old("out.bin"),
                    {rawTitle, "", "Handle = *", "Opened card", "~1e02", kPrompt},
                    keptOld("out.bin")},
        // The title version is shown for information only: without it the partition is still dumped.
        FailureCase{"NoUpdateInfoStillDumps",
                    smallImage,
                    raw0,
                    {"update-info=2a02"},
                    old("out.bin"),
                    {"Dump Partition 0 (Raw)", "", "Handle = *", "UpdatePartitionInfo failed 2a02",
                     "Opened card", "Total size = " + std::to_string(smallImage().layout.partition0Size),
                     "Done!", kPrompt},
                    [](const TestImage& i) {
                        // The whole of partition 0, with nothing left of the old file planted at
                        // the same path: the failed version query costs one line on the screen and
                        // no data.
                        return std::vector<FileState>{{programFile("out.bin"), i.partition(0)}};
                    }},
        FailureCase{
            "OutputIsADirectory",
            smallImage,
            raw1,
            {},
            dirAt(programFile("out.bin")),
            {rawTitle, "", "Handle = *", "Opened card", p1Size, "Failed to open output file!", kPrompt},
            noFileChecks()},
        FailureCase{
            "ReadFails",
            smallImage,
            raw1,
            {"storage-read@5242883"},
            nullptr,
            {rawTitle, "", "Handle = *", "Opened card", p1Size,
             "Dumping 0% [0 / " + std::to_string(10 * kMiB + 1) + " bytes]", "fsStorageRead error", kPrompt},
            [](const TestImage& i) {
                // Data is copied in chunks of 1 MiB. Offset 5242883 lies 3 bytes into the sixth
                // chunk, whose read fails as a whole, so exactly five chunks, 5242880 bytes, are
                // in the file.
                return std::vector<FileState>{{programFile("out.bin"), head(i.partition(1), 5 * kMiB)}};
            }},
        FailureCase{
            "SdFull",
            smallImage,
            raw1,
            {"sd-free=3000000"},
            nullptr,
            {rawTitle, "", "Handle = *", "Opened card", p1Size,
             "Dumping 0% [0 / " + std::to_string(10 * kMiB + 1) + " bytes]", "fwrite error", kPrompt},
            [](const TestImage& i) {
                // The limit falls inside a chunk: two full ones make 2097152 bytes, and 902848
                // bytes of the third still fit. The part that fitted stays in the file, so the
                // expected length is the free space itself and not a multiple of 1 MiB.
                return std::vector<FileState>{{programFile("out.bin"), head(i.partition(1), 3000000)}};
            }}),
    testsupport::caseName);

const std::string img1 = keysToRow(1) + "A";
// Calls `smallImage()` while this file's globals are initialised, before `main`. That function
// must therefore not depend on globals of another source file, whose initialisation order against
// this one is not fixed.
const std::string p0SizeSmall = "Partition size = " + std::to_string(smallImage().layout.partition0Size);
const std::string p1SizeSmall = "Partition size = " + std::to_string(10 * kMiB + 1);

// Handle, storage and size are requested before the step 1 heading is printed, so the first three
// rows expect no heading. The state of game.xci tells how far a run got: old bytes if it was never
// opened, a prefix of the image if copying had begun. Rows for the dump without certificate expect
// that prefix blanked even after an error.
INSTANTIATE_TEST_SUITE_P(
    ImageDump, Failure,
    testing::Values(
        // Step 1 failing before it has opened game.xci: steps 2 and 3 leave an earlier image alone.
        FailureCase{"NoCardHandle",
                    smallImage,
                    img1,
                    {"card-handle"},
                    old("game.xci"),
                    {imgTitle, "", "GetGameCardHandle failed", kPrompt},
                    keptOld("game.xci")},
        FailureCase{"NoStorage",
                    smallImage,
                    img1,
                    {"open-storage@2=d5402"},
                    old("game.xci"),
                    {imgTitle, "", "MountGameCard failed d5402", kPrompt},
                    keptOld("game.xci")},
        FailureCase{"NoSize",
                    smallImage,
                    img1,
                    {"storage-size@1=1e02"},
                    old("game.xci"),
                    {imgTitle, "", "~1e02", kPrompt},
                    keptOld("game.xci")},
        // The old part files cannot be listed or removed: no new image is begun over them.
        FailureCase{"OldPartsCannotBeListed",
                    smallImage,
                    img1,
                    {"request:IFileSystem:9@1"},
                    oldImageWithPart,
                    {imgTitle, "", step1, "Failed to list old part files", kPrompt},
                    keptOldImageWithPart},
        FailureCase{"OldPartsListingBreaksOff",
                    smallImage,
                    img1,
                    {"request:IDirectory:0@1"},
                    oldImageWithPart,
                    {imgTitle, "", step1, "Failed to list old part files", kPrompt},
                    keptOldImageWithPart},
        FailureCase{"OldPartCannotBeRemoved",
                    smallImage,
                    img1,
                    {"request:IFileSystem:1@1"},
                    oldImageWithPart,
                    {imgTitle, "", step1, "Failed to remove old part file game.xci1", kPrompt},
                    keptOldImageWithPart},
        FailureCase{"OutputIsADirectory",
                    smallImage,
                    img1,
                    {},
                    dirAt(programFile("game.xci")),
                    {imgTitle, "", step1, "Failed to open output file!", kPrompt},
                    noFileChecks()},
        // Step 2's own size request failing: step 1's data stays, with the certificate blanked all the same.
        FailureCase{"NoSizeInStep2",
                    smallImage,
                    img1,
                    {"storage-size@2=1e02"},
                    nullptr,
                    {imgTitle, "", step1, p0SizeSmall, "Done!", "~1e02", kPrompt},
                    [](const TestImage& i) {
                        // Step 1 has written partition 0 completely and step 2 has added nothing,
                        // so the file ends exactly where partition 1 would begin.
                        return std::vector<FileState>{
                            {programFile("game.xci"), withCertificateBlanked(i.partition(0))}};
                    }},
        // A read failing in step 1 ends the dump: partition 1 is never appended to the partial image, and
        // the certificate it holds is blanked.
        FailureCase{
            "ReadFailsInStep1",
            longHeadImage,
            img1,
            {"storage-read@1572864"},
            nullptr,
            {imgTitle, "", step1, "Partition size = 3145728", "Dumping 0%", "fsStorageRead error", kPrompt},
            [](const TestImage& i) {
                // Offset 1572864 is 1.5 MiB, inside the second chunk, so only the first MiB is
                // kept. The long head image is needed for this: its partition 0 is 3145728 bytes,
                // three chunks, and so leaves room for a failure in the middle of step 1.
                return std::vector<FileState>{
                    {programFile("game.xci"), withCertificateBlanked(head(i.partition(0), kMiB))}};
            }},
        FailureCase{
            "CardPulledOut",
            longHeadImage,
            img1,
            {"eject@3"},
            nullptr,
            {imgTitle, "", step1, "Partition size = 3145728", "Dumping 0%", "fsStorageRead error", kPrompt},
            [](const TestImage& i) {
                // Two chunks, 2097152 bytes, arrive before the card is gone, and the third read
                // fails with the same message as a bad read. Blanking works on the SD card's file,
                // so it needs no card in the slot.
                return std::vector<FileState>{
                    {programFile("game.xci"), withCertificateBlanked(head(i.partition(0), 2 * kMiB))}};
            }},
        // The first read failing: game.xci is left empty and nothing else runs.
        FailureCase{"FirstReadFails",
                    smallImage,
                    img1,
                    {"storage-read@0"},
                    nullptr,
                    {imgTitle, "", step1, p0SizeSmall, "", "fsStorageRead error", kPrompt},
                    [](const TestImage&) {
                        // The file exists because it is opened before the first read. It must also
                        // stay at size 0: blanking a certificate that was never written must not
                        // make the file grow.
                        return std::vector<FileState>{{programFile("game.xci"), Bytes{}}};
                    }},
        FailureCase{"SdFullInStep2",
                    smallImage,
                    keysToRow(0) + "A",
                    {"sd-free=7500000"},
                    nullptr,
                    {"Dumping full Game Cartridge - with Certificate (game.xci)", "",
                     "Step 1/2.. Dump (Header) (Update) (secure)", p0SizeSmall, "Done!",
                     "Step 2/2.. Dump (Game data)", p1SizeSmall, "Dumping 0%", "fwrite error", kPrompt},
                    [](const TestImage& i) {
                        // The free space ends inside partition 1, so the prefix is cut from the
                        // whole image and not from one partition. This also proves that step 2
                        // appends directly behind step 1's data. The certificate stays readable,
                        // as this is the dump that includes it.
                        return std::vector<FileState>{{programFile("game.xci"), head(i.bytes, 7500000)}};
                    }}),
    testsupport::caseName);

// A single small file without progress lines. With the handle or the storage refused, the old
// cert.bin survives; a failing read comes too late for that.
INSTANTIATE_TEST_SUITE_P(
    CertificateDump, Failure,
    testing::Values(
        FailureCase{"NoCardHandle",
                    smallImage,
                    cert,
                    {"card-handle"},
                    old("cert.bin"),
                    {certTitle, "", "GetGameCardHandle failed", kPrompt},
                    keptOld("cert.bin")},
        FailureCase{"NoStorage",
                    smallImage,
                    cert,
                    {"open-storage@2=d5402"},
                    old("cert.bin"),
                    {certTitle, "", "MountGameCard failed d5402", kPrompt},
                    keptOld("cert.bin")},
        FailureCase{"OutputIsADirectory",
                    smallImage,
                    cert,
                    {},
                    dirAt(programFile("cert.bin")),
                    {certTitle, "", "Dumping cert.bin Failed to open output file!", kPrompt},
                    noFileChecks()},
        // The file is created before the read, so an earlier certificate is lost and the file is empty.
        FailureCase{"ReadFails",
                    smallImage,
                    cert,
                    {"storage-read@28700"},
                    old("cert.bin"),
                    {certTitle, "", "Dumping cert.bin", "fsStorageRead error", kPrompt},
                    [](const TestImage&) {
                        return std::vector<FileState>{{programFile("cert.bin"), Bytes{}}};
                    }},
        FailureCase{"SdFull",
                    smallImage,
                    cert,
                    {"sd-free=100"},
                    nullptr,
                    {certTitle, "", "Dumping cert.bin", "fwrite error", kPrompt},
                    [](const TestImage& i) {
                        // The 100 bytes that fitted are kept, the same rule as for the large dumps
                        // when the SD card runs full.
                        return std::vector<FileState>{{programFile("cert.bin"), head(i.certificate(), 100)}};
                    }}),
    testsupport::caseName);

const std::string treeTitle = "Dump Partition 1";
const std::string copying = "Copying gamecard://big.bin... [00%]";
// The first file of partition 1, which the rows below expect under the name big.bin. It has to be
// longer than 3000000 bytes, or the row with the full SD card would neither fail nor have a prefix
// to compare.
Bytes bigFile() {
    return smallImage().layout.normal[0].data;
}

// The tree dump reads files through a mounted file system, so its faults are `mount-card` and
// `file-read` where the raw dumps have `open-storage` and `storage-read`. Its output goes to
// dump_1 on the SD card, which is why the paths here do not pass through `programFile`.
INSTANTIATE_TEST_SUITE_P(
    TreeDump, Failure,
    testing::Values(FailureCase{"NoCardHandle",
                                smallImage,
                                tree1,
                                {"card-handle"},
                                nullptr,
                                {treeTitle, "", "GetGameCardHandle failed", kPrompt},
                                absent("dump_1/big.bin")},
                    FailureCase{"NoFileSystem",
                                smallImage,
                                tree1,
                                {"mount-card=3c02"},
                                nullptr,
                                {treeTitle, "", "MountGameCard failed 3c02", kPrompt},
                                absent("dump_1/big.bin")},
                    FailureCase{"OutputIsADirectory",
                                smallImage,
                                tree1,
                                {},
                                dirAt("dump_1/big.bin"),
                                {treeTitle, "", "Opened card", "Copying to /dump_1",
                                 "Copying gamecard://big.bin...", "Failed to open output file", kPrompt},
                                noFileChecks()},
                    // One failed read is retried and the copy completes.
                    FailureCase{"ReadFailsOnce",
                                smallImage,
                                tree1,
                                {"file-read@2"},
                                nullptr,
                                {treeTitle, "", "Opened card", "Copying to /dump_1", copying,
                                 "Read error; retrying", "~Done!", "Done!", kPrompt},
                                [](const TestImage&) {
                                    // The complete file, byte for byte: a retry that skipped the
                                    // failed chunk or wrote one twice would show up in the size or
                                    // in the content.
                                    return std::vector<FileState>{{"dump_1/big.bin", bigFile()}};
                                }},
                    FailureCase{
                        "SdFull",
                        smallImage,
                        tree1,
                        {"sd-free=3000000"},
                        nullptr,
                        {treeTitle, "", "Opened card", "Copying to /dump_1",
                         "Copying gamecard://big.bin... [*", "Write error", kPrompt},
                        [](const TestImage&) {
                            // As in the raw dump, the partly copied file is left in place and not
                            // deleted.
                            return std::vector<FileState>{{"dump_1/big.bin", head(bigFile(), 3000000)}};
                        }}),
    testsupport::caseName);

// The browser writes no output here, so what counts is the message, the return to the prompt and
// that nothing leaks.
INSTANTIATE_TEST_SUITE_P(Browser, Failure,
                         testing::Values(FailureCase{"NoCardHandle",
                                                     smallImage,
                                                     view1,
                                                     {"card-handle"},
                                                     nullptr,
                                                     {"View Files", "", "GetGameCardHandle failed", kPrompt},
                                                     noFileChecks()},
                                         FailureCase{"NoFileSystem",
                                                     smallImage,
                                                     view1,
                                                     {"mount-card=3c02"},
                                                     nullptr,
                                                     {"View Files", "", "MountGameCard failed 3c02", kPrompt},
                                                     noFileChecks()}),
                         testsupport::caseName);

// A read that keeps failing (the card is gone, or damaged) must not hang the copy: it gives up after a few
// retries, says so, and the tree dump ends without "Done!".
struct GiveUpCase {
    const char* name;
    // The trailing plus in `file-read@1+` makes every read from the first one on fail, while
    // `file-read@2` in the tree table hits a single read and lets the retry succeed.
    std::vector<std::string> faults;
};

class CopyGivesUp : public testing::TestWithParam<GiveUpCase> {};

// Works on the recorded transcript, since the number of retries matters and not only the text at
// the end. It has a body of its own because `Failure` compares exact lines, and the exact number
// of retries is left open here.
TEST_P(CopyGivesUp, AfterBoundedRetries) {
    Session s;
    s.cards = {imageCard(smallImage().bytes)};
    s.keys = tree1;
    s.faults = GetParam().faults;
    s.record = true;
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    size_t retries = 0;
    bool done = false, copyingSeen = false;
    for (const auto& l : s.transcript) {
        // The comparison yields 0 or 1, so this counts the lines that match exactly.
        retries += l == "Read error; retrying";
        done = done || l == "Done!";
        // `rfind` with position 0 is a test for the prefix: the progress figure behind the name
        // varies.
        copyingSeen = copyingSeen || l.rfind("Copying gamecard://big.bin", 0) == 0;
    }
    // Shows that the copy really started. Without it, a run that stopped at the mount would also
    // end without "Done!".
    EXPECT_TRUE(copyingSeen);
    EXPECT_GE(retries, 1u);
    // Between 1 and 10 retries pass, so the limit can be tuned within that range without touching
    // the test; an eleventh fails it.
    EXPECT_LE(retries, 10u);
    EXPECT_FALSE(done);
    EXPECT_EQ(lastLine(s.text), kPrompt) << s.text;
}

INSTANTIATE_TEST_SUITE_P(Program, CopyGivesUp,
                         testing::Values(GiveUpCase{"ReadFailsForGood", {"file-read@1+"}},
                                         GiveUpCase{"CardPulledOut", {"eject@2"}}),
                         testsupport::caseName);

// The reads never recover, so the copy could also end by giving up. Looking for "Cancelled" tells
// the two endings apart: the B that follows the starting A has to be noticed between retries.
TEST(CopyRetry, CanBeCancelledWhileRetrying) {
    Session s;
    s.cards = {imageCard(smallImage().bytes)};
    s.keys = tree1 + " B";
    s.faults = {"file-read@1+"};
    s.run();
    EXPECT_TRUE(s.leaks.empty());
    EXPECT_TRUE(hasLine(s.text, "Cancelled")) << s.text;
    EXPECT_EQ(lastLine(s.text), kPrompt);
}

// A partition header that names a file ".." is refused when the partition is mounted: nothing is written.
TEST(MalformedCard, PartitionWithEscapingNameIsNotMounted) {
    fixtures::XciLayout layout;
    // The failure comes from the card's own data; the fault plan stays empty. The file has
    // ordinary content of 100 bytes, so its name is the only thing to object to.
    layout.normal = {{"..", fixtures::noise(100, 1)}};
    layout.partition1Size = kMiB;
    Session s;
    s.cards = {imageCard(fixtures::buildXci(layout))};
    s.keys = tree1;
    s.run();
    EXPECT_SCREEN(s.text, {treeTitle, "", "MountGameCard failed *", kPrompt});
    hzn::os::EntryType type;
    // A nonzero result means the entry was not found. Not even the output directory may exist,
    // which shows that the refusal comes before the dump prepares its target; `type` is only there
    // to receive the answer.
    EXPECT_NE(s.sd->getEntryType("dump_1", type), 0u);
    EXPECT_TRUE(s.leaks.empty());
}

} // namespace
