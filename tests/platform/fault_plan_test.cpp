// Fault plan forms and what each does to the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/system_fixture.h"

namespace {

namespace os = hzn::os;
using os::FaultKind;

// Pins how each part of a form is read. A result code is hexadecimal with or without 0x, an offset
// may be decimal or 0x hexadecimal, and a number after @ is a count for most kinds but a byte
// offset for storage-read.
TEST(FaultPlan, ParsesEveryForm) {
    struct Case {
        const char* text;
        FaultKind kind;
        // Stays 0 when the form names no code. The kind's default is then used when the fault
        // strikes.
        Result result;
        // Counts from 1. A 0 means that no count was given, and the fault then strikes at every
        // occurrence.
        u64 occurrence;
        bool andLater;
        // Only storage-read fills offset and only sd-free fills bytes.
        u64 offset, bytes;
    } cases[] = {
        {"open-device-operator", FaultKind::OpenDeviceOperator, 0, 0, false, 0, 0},
        {"open-device-operator=2202", FaultKind::OpenDeviceOperator, 0x2202, 0, false, 0, 0},
        {"card-handle", FaultKind::CardHandle, 0, 0, false, 0, 0},
        {"card-handle@2", FaultKind::CardHandle, 0, 2, false, 0, 0},
        {"update-info=0x1234", FaultKind::UpdateInfo, 0x1234, 0, false, 0, 0},
        {"open-storage@3=abc", FaultKind::OpenStorage, 0xabc, 3, false, 0, 0},
        {"storage-size", FaultKind::StorageSize, 0, 0, false, 0, 0},
        {"mount-card@1", FaultKind::MountCard, 0, 1, false, 0, 0},
        {"storage-read@4096=2202", FaultKind::StorageRead, 0x2202, 0, false, 4096, 0},
        {"storage-read@0x7000", FaultKind::StorageRead, 0, 0, false, 0x7000, 0},
        {"file-read@3", FaultKind::FileRead, 0, 3, false, 0, 0},
        {"file-read@3+", FaultKind::FileRead, 0, 3, true, 0, 0},
        {"file-read@1+=ffff", FaultKind::FileRead, 0xffff, 1, true, 0, 0},
        {"eject@5", FaultKind::Eject, 0, 5, false, 0, 0},
        {"sd-free=1000000", FaultKind::SdFree, 0, 0, false, 0, 1000000},
        {"sd-free=0", FaultKind::SdFree, 0, 0, false, 0, 0},
        {"request:IFile:1@3", FaultKind::Request, 0, 3, false, 0, 0},
        {"request:fsp-srv:400@1=2202", FaultKind::Request, 0x2202, 1, false, 0, 0},
        {"sd-write@2", FaultKind::SdWrite, 0, 2, false, 0, 0},
        {"sd-write@7=abc", FaultKind::SdWrite, 0xabc, 7, false, 0, 0},
    };
    for (const auto& c : cases) {
        std::string err;
        auto f = os::parseFault(c.text, err);
        // Stops here on a failed parse, since the checks below read through f.
        ASSERT_TRUE(f) << c.text << ": " << err;
        EXPECT_EQ(f->kind, c.kind) << c.text;
        EXPECT_EQ(f->result, c.result) << c.text;
        EXPECT_EQ(f->occurrence, c.occurrence) << c.text;
        EXPECT_EQ(f->andLater, c.andLater) << c.text;
        EXPECT_EQ(f->offset, c.offset) << c.text;
        EXPECT_EQ(f->bytes, c.bytes) << c.text;
    }
}

// The refused forms cover missing, zero, signed or non-numeric counts, codes that are empty, not
// hexadecimal or too long for 32 bits, and extra parts on kinds that do not take them. "=0" is
// refused as well: a result of 0 is success and stands for "no code given" in a parsed fault.
// Names must match exactly, including case and spacing, and a request needs a known interface, a
// decimal command and a count.
TEST(FaultPlan, RejectsMalformedForms) {
    const char* bad[] = {
        "",
        "nonsense",
        "card-handle@",
        "card-handle@0",
        "card-handle@x",
        "card-handle=",
        "card-handle=0",
        "card-handle=zz",
        "card-handle=123456789",
        "storage-read",
        "storage-read@",
        "storage-read@-1",
        "file-read",
        "file-read@0",
        "file-read@+",
        "file-read@2++",
        "eject",
        "eject@0",
        "eject@2+",
        "eject@2=2202",
        "sd-free",
        "sd-free=",
        "sd-free=-5",
        "sd-free=12k",
        "sd-free@1=5",
        "Card-Handle",
        "card-handle @2",
        "request",
        "request:IFile:1",
        "request:IFile:1@0",
        "request:IFile:1@2+",
        "request:IFile@2",
        "request:IFile:@2",
        "request:IFile:0x1@2",
        "request:IFile:one@2",
        "request:ifile:1@2",
        "request:INothing:1@2",
        "request::1@2",
        "sd-write",
        "sd-write@0",
        "sd-write@1+",
        "sd-write@x",
    };
    for (const char* text : bad) {
        std::string err;
        EXPECT_FALSE(os::parseFault(text, err)) << text;
        EXPECT_NE(err.find(text), std::string::npos) << "message should quote the form: " << err;
    }
}

TEST(FaultPlan, FormatsWhatItParses) {
    // These are already in the spelling formatFault writes, with offsets in decimal and codes in
    // hexadecimal without a prefix, so they must come back unchanged.
    const char* forms[] = {
        "card-handle",  "open-storage@3+=abc",  "storage-read@28672=2202",     "file-read@2+", "eject@4",
        "sd-free=1000", "request:IStorage:0@5", "request:IDirectory:1@2=1234", "sd-write@9=ff"};
    for (const char* form : forms) {
        std::string err;
        auto f = os::parseFault(form, err);
        ASSERT_TRUE(f) << form << ": " << err;
        EXPECT_EQ(os::formatFault(*f), form);
    }
    std::string err;
    // Other spellings are brought to that form: 0x7000 is 28672, and the code loses its 0x.
    EXPECT_EQ(os::formatFault(*os::parseFault("storage-read@0x7000=0x22", err)), "storage-read@28672=22");
}

// One example of each form, written from its row of the table: the parser reads it as that row's kind,
// formats it back the same, and refuses what the row's grammar does not allow.
TEST(FaultPlan, EveryFormOfTheTableParsesByItsGrammar) {
    // Driven by the table itself, so a new row is tested without being added here. A new FaultArgs
    // value does need its own case in the switch, or the example is built without an argument.
    for (const os::FaultForm& form : os::faultForms()) {
        std::string name(form.name);
        // A form with operands needs an interface and a command to parse at all. IFile:1 is a pair
        // the parser knows.
        if (!form.operands.empty()) {
            name += ":IFile:1";
        }
        std::string args;
        switch (form.args) {
        case os::FaultArgs::Count:
        case os::FaultArgs::CountOrLater:
            // Both kinds allow a count that goes on. They differ only in whether the argument may
            // be left out, which is checked further down.
            args = "@3+";
            break;
        case os::FaultArgs::Nth:
            args = "@3";
            break;
        case os::FaultArgs::Offset:
            args = "@4096";
            break;
        case os::FaultArgs::Bytes:
            args = "=1000";
            break;
        }
        // For example, a row with a count and a result gives "file-read@3+=2202", and one with
        // bytes gives "sd-free=1000".
        const std::string example = name + args + (form.takesResult ? "=2202" : "");
        std::string err;
        auto f = os::parseFault(example, err);
        ASSERT_TRUE(f) << example << ": " << err;
        EXPECT_EQ(f->kind, form.kind) << example;
        // Works as a plain comparison because 4096, 1000 and 2202 are already written the way
        // formatFault writes them.
        EXPECT_EQ(os::formatFault(*f), example);
        // The default listed in the table and the one applied at run time have to agree.
        EXPECT_EQ(os::defaultFaultResult(form.kind), form.defaultResult) << example;

        // Without its argument a form parses only when the argument is optional.
        EXPECT_EQ(os::parseFault(name, err).has_value(), form.args == os::FaultArgs::Count) << name;
        // A result code only where the row allows one.
        if (form.args != os::FaultArgs::Bytes) {
            // Bytes rows are left out because their "=" already introduces the byte count.
            EXPECT_EQ(os::parseFault(name + args + "=77", err).has_value(), form.takesResult) << name + args;
        }
        // "+" only after a count that may go on.
        if (form.args == os::FaultArgs::Nth) {
            EXPECT_FALSE(os::parseFault(name + "@3+", err)) << name;
        }
    }
}

// The rows of README's fault table, as they stand there.
std::string readmeFaultTable() {
    // If the file cannot be opened, the loop does not run and the result is empty, which then
    // fails the comparison with the expected rows.
    std::ifstream in(README_PATH);
    std::string line, rows;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line == "| form | effect | default R |") {
            inTable = true;
        } else if (inTable && line.starts_with("| ")) {
            // Rows start with a bar and a space. The separator "|---" has no space after its bar,
            // so it is passed over without ending the table; the first line that does not start
            // with a bar ends it.
            rows += line + "\n";
        } else if (inTable && !line.starts_with("|")) {
            break;
        }
    }
    return rows;
}

// Builds the rows from faultForms() and compares them as text, so the order of the forms, their
// help text and their default codes all have to match. On failure the message prints the complete
// table as it should stand.
TEST(FaultPlan, ReadmeListsTheFaultForms) {
    std::string expected;
    for (const os::FaultForm& form : os::faultForms()) {
        std::string help(form.help);
        // A help text may span several lines, but a table row has to stay on one.
        std::replace(help.begin(), help.end(), '\n', ' ');
        // A 32-bit code takes at most 8 hexadecimal digits, so with two backticks and the
        // terminator 11 of the 16 bytes are used.
        char code[16] = "";
        if (form.takesResult) {
            std::snprintf(code, sizeof code, "`%x`", form.defaultResult);
        }
        expected += "| `" + os::faultSyntax(form) + "` | " + help + " | " +
                    (form.takesResult ? code : "none") + " |\n";
    }
    EXPECT_EQ(readmeFaultTable(), expected) << "README.md's fault table should read:\n"
                                            << "| form | effect | default R |\n|---|---|---|\n"
                                            << expected;
}

TEST(FaultPlan, RequestKindsAndSdWritesAtTheirNthOccurrence) {
    std::string err;
    os::FaultPlan plan;
    plan.add(*os::parseFault("request:IFile:1@2", err));
    plan.add(*os::parseFault("sd-write@3=77", err));
    std::vector<Result> writes, reads, sdWrites;
    // The two IFile commands alternate, so a count shared between them would make the fault strike
    // at the wrong call.
    for (int i = 0; i < 4; ++i) {
        writes.push_back(plan.checkRequest("IFile", 1));
        reads.push_back(plan.checkRequest("IFile", 0));
        sdWrites.push_back(plan.checkSdWrite());
    }
    const Result unsupported = FSRESULT(FsError_UnsupportedOperation);
    // Only the second call fails and the third passes again. The form gave no code, so the default
    // for request faults comes back.
    EXPECT_EQ(writes, (std::vector<Result>{0, unsupported, 0, 0}));
    EXPECT_EQ(reads, (std::vector<Result>{0, 0, 0, 0}));
    EXPECT_EQ(sdWrites, (std::vector<Result>{0, 0, 0x77, 0}));
    // One request fault and one write fault were delivered. Calls that passed are not hits.
    EXPECT_EQ(plan.hitCount(), 2u);
    // Requests are counted by interface and command, whether or not a fault is planned for them,
    // and the failed one counts as well.
    EXPECT_EQ(plan.requestCounts(), (std::map<os::RequestKind, u64>{{{"IFile", 0}, 4}, {{"IFile", 1}, 4}}));
    EXPECT_EQ(plan.sdWriteCount(), 4u);

    // Paused, nothing counts and nothing fails.
    os::FaultPlan paused;
    // Both faults are set for the first occurrence. They still strike after the pause, which shows
    // that the calls made while paused did not move the counts.
    paused.add(*os::parseFault("request:IFile:1@1", err));
    paused.add(*os::parseFault("card-handle@1", err));
    paused.setPaused(true);
    EXPECT_EQ(paused.checkRequest("IFile", 1), 0u);
    EXPECT_EQ(paused.check(FaultKind::CardHandle), 0u);
    EXPECT_TRUE(paused.requestCounts().empty());
    paused.setPaused(false);
    EXPECT_NE(paused.checkRequest("IFile", 1), 0u);
    EXPECT_NE(paused.check(FaultKind::CardHandle), 0u);
    EXPECT_EQ(paused.hitCount(), 2u);
}

TEST(FaultPlan, DefaultCodesDifferByCause) {
    std::vector<Result> codes;
    for (FaultKind k :
         {FaultKind::OpenDeviceOperator, FaultKind::CardHandle, FaultKind::UpdateInfo, FaultKind::OpenStorage,
          FaultKind::StorageSize, FaultKind::MountCard, FaultKind::StorageRead}) {
        Result r = os::defaultFaultResult(k);
        EXPECT_EQ(R_MODULE(r), unsigned(Module_Fs));
        // Each code is compared with those before it, so the whole list ends up pairwise
        // different. FileRead is not in the list because it shares its default with StorageRead,
        // as the last two checks show.
        for (Result seen : codes) {
            EXPECT_NE(seen, r);
        }
        codes.push_back(r);
    }
    EXPECT_EQ(os::defaultFaultResult(FaultKind::StorageRead), FSRESULT(FsError_DataCorrupted));
    EXPECT_EQ(os::defaultFaultResult(FaultKind::FileRead), FSRESULT(FsError_DataCorrupted));
}

TEST(FaultPlan, Occurrences) {
    std::string err;
    os::FaultPlan plan;
    // All five faults sit in one plan and each follows its own count: @2 strikes once, no count
    // strikes every time, and @2+ strikes from the second on.
    plan.add(*os::parseFault("card-handle@2", err));
    plan.add(*os::parseFault("open-storage=77", err));
    plan.add(*os::parseFault("file-read@2+", err));
    plan.add(*os::parseFault("eject@3", err));
    plan.add(*os::parseFault("storage-read@100", err));
    const Result corrupted = FSRESULT(FsError_DataCorrupted);
    std::vector<Result> handles, storages, fileReads;
    std::vector<bool> ejects;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(plan.check(FaultKind::CardHandle));
        storages.push_back(plan.check(FaultKind::OpenStorage));
        fileReads.push_back(plan.checkFileRead());
        ejects.push_back(plan.ejectBeforeRead());
    }
    EXPECT_EQ(handles, (std::vector<Result>{0, FSRESULT(FsError_GameCardNotInserted), 0, 0}));
    EXPECT_EQ(storages, (std::vector<Result>{0x77, 0x77, 0x77, 0x77}));
    EXPECT_EQ(fileReads, (std::vector<Result>{0, corrupted, corrupted, corrupted}));
    EXPECT_EQ(ejects, (std::vector<bool>{false, false, true, false}));
    // A kind without a fault in the plan passes.
    EXPECT_EQ(plan.check(FaultKind::MountCard), 0u);
    // Reads touching byte 100 fail; those beside it do not.
    EXPECT_EQ(plan.checkStorageRead(0, 100), 0u);
    // The arguments are offset and size. 100 bytes from 0 end at byte 99, while 101 bytes include
    // byte 100.
    EXPECT_EQ(plan.checkStorageRead(0, 101), corrupted);
    EXPECT_EQ(plan.checkStorageRead(100, 1), corrupted);
    EXPECT_EQ(plan.checkStorageRead(101, 1000), 0u);
    // This range ends at 2^64 - 1, the highest end that does not wrap around.
    EXPECT_EQ(plan.checkStorageRead(~u64(0) - 5, 5), 0u);
}

// The faults as the service applies them.
class FaultEffects : public hzn::test::SystemTest {
  protected:
    // Deliberately empty, so the base class's own setup does not run. Each test calls boot itself
    // with the faults it needs.
    void SetUp() override {}
};

TEST_F(FaultEffects, RequestFaults) {
    struct Case {
        const char* fault;
        u64 failingCmd; // the command id on its interface
    } cases[] = {{"card-handle@2=1111", 202}, {"update-info@2=1111", 203},
                 {"open-storage@2=1111", 30}, {"storage-size@2=1111", 4},
                 {"mount-card@2=1111", 31},   {"open-device-operator@2=1111", 400}};
    // Boots anew for each case, so every fault starts counting from zero. Each round then sends
    // the command under test once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        boot({c.fault});
        // Taken straight from the slot and not through command 202, so it does not use up an
        // occurrence of the card-handle fault.
        u32 h = slot().handle();
        // Three rounds around a fault at the second occurrence: the first shows that it does not
        // strike early, the third that the service recovers.
        for (int round = 1; round <= 3; ++round) {
            Result rc;
            if (c.failingCmd == 400) {
                FsDeviceOperator op{};
                rc = fsOpenDeviceOperator(&op);
                // Closes only what was really opened. A failed open leaves no handle, as the check
                // at the end of this test confirms.
                if (rc == 0) {
                    fsDeviceOperatorClose(&op);
                }
            } else if (c.failingCmd == 30 || c.failingCmd == 31) {
                FsStorage s{};
                rc = cardRequest(fsGetServiceSession(), c.failingCmd, {h, 1}, nullptr, &s.s.handle);
                if (rc == 0) {
                    svcCloseHandle(s.s.handle);
                }
            } else if (c.failingCmd == 4) {
                FsStorage s{};
                // Opening the storage is a different command from the one under test, so it has to
                // succeed in every round, even when the size request then fails.
                ASSERT_EQ(openStorage(h, 0, s), 0u);
                rc = cardRequest(&s.s, 4, {});
                fsStorageClose(&s);
            } else {
                FsDeviceOperator op = openOperator();
                rc = cardRequest(&op.s, c.failingCmd, {h, 0});
                fsDeviceOperatorClose(&op);
            }
            EXPECT_EQ(rc, round == 2 ? 0x1111u : 0u) << round;
        }
    }
    // With neither count nor code, the very first call fails with the kind's default and the
    // handle stays 0.
    boot({"open-device-operator"});
    FsDeviceOperator op{};
    EXPECT_EQ(fsOpenDeviceOperator(&op), os::defaultFaultResult(FaultKind::OpenDeviceOperator));
    EXPECT_EQ(op.s.handle, 0u);
}

TEST_F(FaultEffects, StorageReadTouchingTheOffset) {
    boot({"storage-read@0x7100"});
    FsStorage s{};
    ASSERT_EQ(openStorage(slot().handle(), 0, s), 0u);
    std::vector<u8> buf(0x1000);
    // Covers 0x6000 to 0x6FFF and so misses the byte at 0x7100. The next two reads contain it and
    // both fail, since the fault goes by position and not by count. The last read starts one byte
    // after it.
    EXPECT_EQ(fsStorageRead(&s, 0x6000, buf.data(), 0x1000), 0u);
    EXPECT_EQ(fsStorageRead(&s, 0x7000, buf.data(), 0x1000), FSRESULT(FsError_DataCorrupted));
    EXPECT_EQ(fsStorageRead(&s, 0x7100, buf.data(), 1), FSRESULT(FsError_DataCorrupted));
    EXPECT_EQ(fsStorageRead(&s, 0x7101, buf.data(), 0x100), 0u);
    fsStorageClose(&s);
}

TEST_F(FaultEffects, FileReadsTransientAndForGood) {
    struct Case {
        const char* fault;
        std::vector<bool> fails; // reads 1..5
    } cases[] = {{"file-read@2", {false, true, false, false, false}},
                 {"file-read@2+", {false, true, true, true, true}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        boot({c.fault});
        FsFileSystem fs{};
        ASSERT_EQ(mountCard(slot().handle(), 1, fs), 0u);
        FsFile f{};
        // Mounting the card and opening the file do not count as file reads, so the loop below
        // starts at read 1.
        ASSERT_EQ(fsFsOpenFile(&fs, "/top.bin", FsOpenMode_Read, &f), 0u);
        std::vector<bool> fails;
        for (int i = 0; i < 5; ++i) {
            u8 b[8];
            u64 n;
            // Every read is the same 8 bytes at offset 0, so a change in outcome can only come
            // from the count.
            fails.push_back(fsFileRead(&f, 0, b, sizeof b, &n) == FSRESULT(FsError_DataCorrupted));
        }
        EXPECT_EQ(fails, c.fails);
        fsFileClose(&f);
        fsFsClose(&fs);
    }
}

TEST_F(FaultEffects, EjectBeforeTheNthCardRead) {
    boot({"eject@3"});
    u32 h = slot().handle();
    FsStorage s{};
    FsFileSystem fs{};
    FsFile f{};
    // The storage and the file are both opened before the card leaves, to show what happens to
    // objects that are already open.
    ASSERT_EQ(openStorage(h, 0, s), 0u);
    ASSERT_EQ(mountCard(h, 1, fs), 0u);
    ASSERT_EQ(fsFsOpenFile(&fs, "/top.bin", FsOpenMode_Read, &f), 0u);
    u8 b[16];
    u64 n;
    EXPECT_EQ(fsStorageRead(&s, 0, b, sizeof b), 0u);  // read 1
    EXPECT_EQ(fsFileRead(&f, 0, b, sizeof b, &n), 0u); // read 2
    EXPECT_TRUE(slot().inserted());
    // Storage and file reads share one count, so this is the third. The card goes before the read
    // is served, and this read already fails.
    EXPECT_EQ(fsStorageRead(&s, 0, b, sizeof b), FSRESULT(FsError_InvalidGameCardHandle)); // read 3
    EXPECT_FALSE(slot().inserted());
    // The file was opened through the same handle and is lost with the card, even though its own
    // earlier read succeeded.
    EXPECT_EQ(fsFileRead(&f, 0, b, sizeof b, &n), FSRESULT(FsError_InvalidGameCardHandle));
    fsFileClose(&f);
    fsFsClose(&fs);
    fsStorageClose(&s);
}

TEST_F(FaultEffects, SdFreeSetsTheCardsFreeSpace) {
    boot({"sd-free=5000"});
    // The fault does not make a call fail. It sets an option of the SD card when the system boots,
    // and the free space request then reports that value.
    EXPECT_EQ(sd().options().freeBytes, 5000);
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    u64 free = 0;
    EXPECT_EQ(fsFsGetFreeSpace(&fs, "/", &free), 0u);
    EXPECT_EQ(free, 5000u);
    fsFsClose(&fs);
}

TEST_F(FaultEffects, RequestOfAKindFailsBeforeItIsServed) {
    // Command 2 of IFileSystem is the one that creates directories, so the second creation below
    // is hit.
    boot({"request:IFileSystem:2@2=1111"});
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/a"), 0u);
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/b"), 0x1111u);
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/c"), 0u);
    os::EntryType type;
    // The request was refused before it reached the card, so there is no entry "b", and the later
    // creation of "/c" is unaffected.
    EXPECT_NE(sd().getEntryType("b", type), 0u); // not served
    fsFsClose(&fs);
}

TEST_F(FaultEffects, SdWriteBreaksOffAfterHalfItsBytes) {
    boot({"sd-write@2"});
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    ASSERT_EQ(fsFsCreateFile(&fs, "/f", 0, 0), 0u);
    FsFile f{};
    // The file was created with size 0, so it is opened with Append as well to let both writes
    // extend it.
    ASSERT_EQ(fsFsOpenFile(&fs, "/f", FsOpenMode_Write | FsOpenMode_Append, &f), 0u);
    const std::vector<u8> bytes(100, 0x5A);
    u64 written = 0;
    EXPECT_EQ(fsFileWrite(&f, 0, bytes.data(), bytes.size(), &written), 0u);
    EXPECT_EQ(written, 100u);
    // No code was given, so the default for SD writes comes back. The count of written bytes is
    // still set on failure: it changes from the 100 of the first write to 50.
    EXPECT_EQ(fsFileWrite(&f, 100, bytes.data(), bytes.size(), &written), FSRESULT(FsError_HostIo));
    EXPECT_EQ(written, 50u);
    fsFileClose(&f);
    fsFsClose(&fs);
    // The half that was written stays in the file: 100 bytes from the first write and 50 from the
    // one that broke off.
    EXPECT_EQ(sd().fileSize("f"), 150);
}

} // namespace
