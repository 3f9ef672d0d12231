// Headless runs a script can trust: the exit status is 3 when an operation ended without its success line,
// and --report FILE gives each operation's title, outcome, last line and the files it wrote or deleted
// under the SD card's root with their sizes, over the failure table (read failure, SD full, the card
// pulled out, cancel) and without faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/program_cards.h"
#include "support/program_support.h"
#include "support/cases.h"

using namespace progtest;

namespace {

struct ReportedFile {
    std::string path;
    uint64_t size;
};

struct ReportedOperation {
    std::string title, outcome, lastLine;
    std::vector<ReportedFile> files;
    std::vector<std::string> deleted = {};
};

struct ReportCase {
    const char* name;
    std::string keys;
    std::vector<std::string> faults;
    int status;
    std::vector<ReportedOperation> operations;
    const TestImage& (*image)() = smallImage;
    std::vector<std::string> oldFiles = {}; ///< program files an earlier run left
};

using testsupport::PrintTo;

const std::string kImage = "Dumping full Game Cartridge - with Certificate (game.xci)";
const std::string kImageWithout = "Dumping full Game Cartridge - without Certificate (game.xci)";
const std::string kCertificate = "Dumping Game Certificate (cert.bin)";
const std::string kGameXci = "switch/carddump/game.xci";
const std::string kCertBin = "switch/carddump/cert.bin";
const uint64_t kSmall = smallImage().bytes.size();
const uint64_t kBigFile = smallImage().layout.normal[0].data.size();

// After the certificate dump (which scans once for its cancel): the A that ends the wait, and the keys to
// the next row from there.
std::string afterCertificate(int toRow) {
    std::string keys = ". A . ";
    const int fromRow = 4;
    for (int i = fromRow; i < toRow; ++i) {
        keys += "LDOWN . ";
    }
    return keys;
}

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, SaysHowEachOperationEndedAndWhatItWrote) {
    const ReportCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "card.xci", c.image().bytes);
    for (const std::string& name : c.oldFiles) {
        writeText(programDir(dir / "sd") / name, "old run");
    }
    std::vector<std::string> args = {
        "--sd",     (dir / "sd").string(),          "--card", (dir / "card.xci").string(),
        "--report", (dir / "report.json").string(), "--keys", c.keys};
    for (const std::string& f : c.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    const ProcessResult r = runCarddump(args);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    const auto bytes = readFile(dir / "report.json");
    const nlohmann::json report = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(report["status"], c.status);
    ASSERT_EQ(report["operations"].size(), c.operations.size()) << report.dump(2);
    for (size_t i = 0; i < c.operations.size(); ++i) {
        const ReportedOperation& want = c.operations[i];
        const nlohmann::json& got = report["operations"][i];
        SCOPED_TRACE(got.dump(2));
        EXPECT_EQ(got["title"], want.title);
        EXPECT_EQ(got["outcome"], want.outcome);
        EXPECT_EQ(got["last_line"], want.lastLine);
        ASSERT_EQ(got["files"].size(), want.files.size());
        for (size_t f = 0; f < want.files.size(); ++f) {
            EXPECT_EQ(got["files"][f]["path"], want.files[f].path);
            EXPECT_EQ(got["files"][f]["size"], want.files[f].size);
            // The size reported is the size the file has.
            if (i + 1 == c.operations.size()) {
                EXPECT_EQ(fs::file_size(dir / "sd" / want.files[f].path), want.files[f].size);
            }
        }
        EXPECT_EQ(got["deleted"], nlohmann::json(want.deleted));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Program, Report,
    testing::Values(ReportCase{"ImageDone", "A", {}, 0, {{kImage, "done", "Done!", {{kGameXci, kSmall}}}}},
                    ReportCase{"ImageWithoutCertificateDone",
                               keysToRow(1) + "A",
                               {},
                               0,
                               {{kImageWithout, "done", "Done!", {{kGameXci, kSmall}}}}},
                    ReportCase{"TreeDone",
                               keysToRow(6) + "A",
                               {},
                               0,
                               {{"Dump Partition 1", "done", "Done!", {{"dump_1/big.bin", kBigFile}}}}},
                    ReportCase{"ReadFails",
                               "A",
                               {"storage-read@5242880"},
                               3,
                               {{kImage, "failed", "fsStorageRead error", {{kGameXci, 5 * kMiB}}}}},
                    ReportCase{"SdFull",
                               "A",
                               {"sd-free=7500000"},
                               3,
                               {{kImage, "failed", "fwrite error", {{kGameXci, 7500000}}}}},
                    ReportCase{"CardPulledOut",
                               keysToRow(1) + "A",
                               {"eject@3"},
                               3,
                               {{kImageWithout, "failed", "fsStorageRead error", {{kGameXci, 2 * kMiB}}}},
                               longHeadImage},
                    ReportCase{"Cancelled",
                               keysToRow(4) + "A B",
                               {},
                               3,
                               {{kCertificate, "cancelled", "Cancelled", {{kCertBin, 512}}}}},
                    ReportCase{"FailsBeforeWriting",
                               "A",
                               {"card-handle@2"},
                               3,
                               {{kImage, "failed", "GetGameCardHandle failed", {}}}},
                    // The old part files a new image removes first are named as deleted.
                    ReportCase{
                        "OldPartsDeleted",
                        "A",
                        {},
                        0,
                        {{kImage, "done", "Done!", {{kGameXci, kSmall}}, {"switch/carddump/game.xci1"}}},
                        smallImage,
                        {"game.xci", "game.xci1"}},
                    // Each operation has its own files; one that did not end with "Done!" makes the status 3,
                    // wherever it comes in the run.
                    ReportCase{"DoneThenCancelled",
                               keysToRow(4) + "A " + afterCertificate(4) + "A B",
                               {},
                               3,
                               {{kCertificate, "done", "Done!", {{kCertBin, 512}}},
                                {kCertificate, "cancelled", "Cancelled", {{kCertBin, 512}}}}},
                    ReportCase{"FailedThenDone",
                               keysToRow(4) + "A " + afterCertificate(6) + "A",
                               {"storage-read@28700"},
                               3,
                               {{kCertificate, "failed", "fsStorageRead error", {{kCertBin, 0}}},
                                {"Dump Partition 1", "done", "Done!", {{"dump_1/big.bin", kBigFile}}}}},
                    ReportCase{"TwoDone",
                               keysToRow(4) + "A " + afterCertificate(6) + "A",
                               {},
                               0,
                               {{kCertificate, "done", "Done!", {{kCertBin, 512}}},
                                {"Dump Partition 1", "done", "Done!", {{"dump_1/big.bin", kBigFile}}}}}),
    testsupport::caseName);

// A second signal stops the run at once, in the middle of a tree dump: the account is written all the
// same, with the operation unfinished and the file as far as it got.
TEST(ReportStatus, StoppedAtOnceTheOperationIsUnfinished) {
    TempDir dir;
    fs::create_directories(dir / "card" / "normal");
    fs::resize_file((writeText(dir / "card" / "normal" / "big.bin", ""), dir / "card" / "normal" / "big.bin"),
                    100 * kMiB);
    const fs::path copy = dir / "sd" / "dump_1" / "big.bin";
    // Each percent of the copy is presented at the display's rate: the copy takes seconds.
    Carddump program({"--sd", (dir / "sd").string(), "--card", (dir / "card").string(), "--vsync", "real",
                      "--report", (dir / "report.json").string(), "--keys", keysToRow(6) + "A .*1000000"});
    std::error_code ec;
    for (int i = 0; i < 6000 && !(fs::file_size(copy, ec) > 0 && !ec); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(fs::file_size(copy, ec), 0u) << "the copy did not start";
    // Two signals pending at once are one: a few, apart, make sure a second one is taken while the copy
    // runs (the signals after it find the program gone).
    for (int i = 0; i < 6; ++i) {
        program.signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const ProcessResult r = program.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    const auto bytes = readFile(dir / "report.json");
    const nlohmann::json report = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(report["status"], 128 + SIGTERM);
    ASSERT_EQ(report["operations"].size(), 1u) << report.dump(2);
    const nlohmann::json& op = report["operations"][0];
    EXPECT_EQ(op["title"], "Dump Partition 1");
    EXPECT_EQ(op["outcome"], "unfinished") << op.dump(2);
    ASSERT_EQ(op["files"].size(), 1u) << op.dump(2);
    EXPECT_EQ(op["files"][0]["path"], "dump_1/big.bin");
    EXPECT_GT(op["files"][0]["size"].get<uint64_t>(), 0u);
    EXPECT_LE(op["files"][0]["size"].get<uint64_t>(), fs::file_size(copy));
}

// The account ends an operation at the prompt the tool prints, never at a card's text: a tree dump of files
// named as the lines the account reads (the prompt, "Done!", a failure, a title, the menu's name), also
// wrapped so that a screen row reads exactly such a line, is done, ends "Done!", and wrote every file.
TEST(ReportStatus, CardNamesThatMimicTheAccountsLinesDecideNothing) {
    const std::string wrap(61, 'x'); // "Copying gamecard://" and these fill the row: the name goes on below
    const std::vector<std::string> names = {
        kPrompt,
        "Done!",
        "Cancelled",
        "Failed to open output file",
        "fwrite error",
        "Dumping Game Certificate (cert.bin)",
        "Game Card dump tool",
        wrap + kPrompt + std::string(80 - kPrompt.size(), ' '),
        wrap + "Done!" + std::string(75, ' '),
        wrap + "Game Card dump tool" + std::string(61, ' '),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeText(dir / "card" / "secure" / name, "card bytes");
        const ProcessResult r =
            runCarddump({"--sd", (dir / "sd").string(), "--card", (dir / "card").string(), "--report",
                         (dir / "report.json").string(), "--keys", keysToRow(7) + "A"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        const auto bytes = readFile(dir / "report.json");
        const nlohmann::json report = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(report["status"], 0);
        ASSERT_EQ(report["operations"].size(), 1u) << report.dump(2);
        const nlohmann::json& op = report["operations"][0];
        EXPECT_EQ(op["title"], "Dump Partition 2");
        EXPECT_EQ(op["outcome"], "done");
        EXPECT_EQ(op["last_line"], "Done!");
        EXPECT_EQ(op["files"],
                  nlohmann::json::parse(R"([{"path": ")" + ("dump_2/" + name) + R"(", "size": 10}])"));
        EXPECT_EQ(readFile(dir / "sd" / "dump_2" / name).size(), 10u);
    }
}

// A run whose tool stopped before any operation reports none, with the run's own status: the tool could
// not open the device operator (its result -1), or the card could not be used at the start.
TEST(ReportStatus, NoOperationBeforeTheToolsMenu) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    TempDir dir;
    for (const Case& c : std::vector<Case>{{{"--fault", "open-device-operator"}, 255},
                                           {{"--card", (dir / "missing.xci").string()}, 1}}) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {
            "--sd", (dir / "sd").string(), "--report", (dir / "r.json").string(), "--keys", "A"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runCarddump(args);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        const auto bytes = readFile(dir / "r.json");
        EXPECT_EQ(
            nlohmann::json::parse(std::string(bytes.begin(), bytes.end())),
            nlohmann::json::parse(R"({"status": )" + std::to_string(c.status) + R"(, "operations": []})"));
    }
}

// Without --report the status says the same; a run that starts no operation is a success.
TEST(ReportStatus, HeadlessStatusWithoutAReport) {
    TempDir dir;
    struct Case {
        std::string keys;
        std::vector<std::string> faults;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"LDOWN^3", {}, 0},
                                           {keysToRow(4) + "A", {}, 0},
                                           {keysToRow(4) + "A", {"sd-free=100"}, 3},
                                           {keysToRow(4) + "A", {"card-handle@2"}, 3}}) {
        std::vector<std::string> args = {"--sd", (dir / "sd").string(), "--keys", c.keys};
        for (const std::string& f : c.faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        const ProcessResult r = runCarddump(args);
        EXPECT_EQ(r.status, c.status) << c.keys << r.err;
    }
}

} // namespace
