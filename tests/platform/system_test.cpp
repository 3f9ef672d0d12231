// The runtime around the program's main: start-up, shut-down, the report of what was left open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hzn/internal/library_state.h"
#include "hzn/console.h"
#include "hzn/debug.h"
#include "hzn/gfx.h"
#include "hzn/hid.h"
#include "hzn/stdio_functions.h"
#include "support/system_fixture.h"

namespace {

namespace os = hzn::os;

// Exercises the runtime around a program's main: each test builds a System on an in-memory SD
// card, starts a program in it and checks the status, the leak report or the state left behind.
// Small mains run through hznRuntimeEntry, and what they cannot return travels through the globals
// g_seen and g_leftOpen. Only one System may exist at a time, so tests that need two in a row end
// the first by closing its block.
os::SystemConfig configWith(std::shared_ptr<os::SdCard> sd, std::string programPath = {}) {
    os::SystemConfig c;
    c.sd = std::move(sd);
    // An empty path keeps SystemConfig's own default, which RunsMainInTheProgramsDirectory expects
    // to be sdmc:/switch/carddump/carddump.nro.
    if (!programPath.empty()) {
        c.programPath = programPath;
    }
    return c;
}

std::vector<std::string> g_seen;

int recordingMain(int argc, char** argv) {
    g_seen.clear();
    for (int i = 0; i < argc; ++i) {
        g_seen.push_back(argv[i]);
    }
    // Goes in after the arguments, so the test's two-element comparison also proves that argc was
    // 1.
    g_seen.push_back(fsdevGetCwd());
    // A relative name: the test looks for it under switch/carddump, which shows that file access
    // follows the working directory.
    FILE* f = hzn_fopen("here.txt", "wb");
    if (!f) {
        return 1;
    }
    hzn_fwrite("ok", 1, 2, f);
    hzn_fclose(f);
    // A device left mounted is the runtime's to unmount.
    FsFileSystem fs;
    if (fsOpenSdCardFileSystem(&fs) != 0 || fsdevMountDevice("extra", fs) < 0) {
        return 2;
    }
    // Neither zero nor one of the failure codes 1 and 2, so the test can tell that main's own
    // status came through.
    return 42;
}

TEST(System, RunsMainInTheProgramsDirectory) {
    auto sd = os::makeMemorySdCard();
    os::System sys(configWith(sd));
    EXPECT_TRUE(os::System::exists());
    EXPECT_EQ(&os::System::current(), &sys);
    os::RunResult r = sys.run(hznRuntimeEntry<recordingMain>);
    EXPECT_EQ(r.status, 42);
    EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
    EXPECT_EQ(g_seen,
              (std::vector<std::string>{"sdmc:/switch/carddump/carddump.nro", "sdmc:/switch/carddump"}));
    std::vector<u8> content;
    ASSERT_TRUE(sd->readWhole("switch/carddump/here.txt", content));
    EXPECT_EQ(std::string(content.begin(), content.end()), "ok");
    EXPECT_EQ(sys.kernel().handleCount(), 0u);
}

// The working directory is the program path without its file name, normalised:
// "sdmc:/a//b/./c/x.nro" gives sdmc:/a/b/c. A path without a device gets sdmc:, while a romfs:
// path or one climbing above the root falls back to sdmc:/.
TEST(System, ProgramDirectory) {
    struct Case {
        const char* programPath;
        const char* cwd;
        const char* created; // directory that exists on the SD card afterwards, or null
    } cases[] = {
        {"sdmc:/switch/carddump/carddump.nro", "sdmc:/switch/carddump", "switch/carddump"},
        {"sdmc:/a//b/./c/x.nro", "sdmc:/a/b/c", "a/b/c"},
        {"sdmc:/x.nro", "sdmc:/", nullptr},
        {"/apps/x.nro", "sdmc:/apps", "apps"},
        {"romfs:/x.nro", "sdmc:/", nullptr},
        {"sdmc:/../x.nro", "sdmc:/", nullptr},
    };
    for (const auto& c : cases) {
        auto sd = os::makeMemorySdCard();
        os::System sys(configWith(sd, c.programPath));
        // No main runs here, so the loop body has to shut the runtime down itself, after the
        // directory has been read.
        hzn::test::startProgram(sys);
        EXPECT_STREQ(fsdevGetCwd(), c.cwd) << c.programPath;
        if (c.created) {
            os::EntryType type;
            EXPECT_EQ(sd->getEntryType(c.created, type), 0u) << c.programPath;
        }
        hznRuntimeShutdown();
    }
}

// Keeps the stream reachable once leakingMain has returned, so the test can still close it.
FILE* g_leftOpen = nullptr;

int leakingMain(int, char**) {
    g_leftOpen = hzn_fopen("left-open", "wb");
    FsDeviceOperator op;
    // Never closed, so it is the second expected leak beside the file.
    fsOpenDeviceOperator(&op);
    return 0;
}

TEST(System, ReportsWhatMainLeftOpen) {
    os::System sys(configWith(os::makeMemorySdCard()));
    os::RunResult r = sys.run(hznRuntimeEntry<leakingMain>);
    ASSERT_EQ(r.leaks.size(), 2u) << ::testing::PrintToString(r.leaks);
    // Joined so that the searches pass whichever leak is reported first.
    std::string all = r.leaks[0] + "\n" + r.leaks[1];
    EXPECT_NE(all.find("IDeviceOperator"), std::string::npos) << all;
    EXPECT_NE(all.find("IFile (sdmc:/switch/carddump/left-open)"), std::string::npos) << all;
    for (const auto& line : r.leaks) {
        EXPECT_TRUE(line.starts_with("leaked handle 0x")) << line;
    }
    // The stream outlives the run: its handle is already reported as leaked, yet it counts as open
    // until the fclose below.
    EXPECT_EQ(hzn_open_stream_count(), 1u);
    EXPECT_EQ(hzn_fclose(g_leftOpen), 0);
}

TEST(System, OneAtATime) {
    {
        os::System sys(configWith(os::makeMemorySdCard()));
        EXPECT_THROW(os::System second(configWith(os::makeMemorySdCard())), std::logic_error);
        // The refused second construction must leave the first system registered.
        EXPECT_EQ(&os::System::current(), &sys);
    }
    EXPECT_FALSE(os::System::exists());
    EXPECT_THROW(os::System::current(), std::logic_error);
    // No system is alive here, so the missing SD card is the cause. A plain std::logic_error, as
    // thrown for a second system, would not satisfy this check.
    EXPECT_THROW(os::System noSd(os::SystemConfig{}), std::invalid_argument);
}

int mountingMain(int, char**) {
    FsFileSystem fs;
    // Opening succeeds with 0, mounting with any value that is not negative, hence the two
    // different comparisons.
    return fsOpenSdCardFileSystem(&fs) == 0 && fsdevMountDevice("left", fs) >= 0 ? 0 : 1;
}

TEST(System, DestructionAfterStartupLeavesNothingBehind) {
    {
        os::System sys(configWith(os::makeMemorySdCard()));
        // Neither a shutdown nor an unmount follows, so the destructor alone has to clear the
        // mount.
        hzn::test::startProgram(sys);
        FsFileSystem fs;
        ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
        ASSERT_GE(fsdevMountDevice("left", fs), 0);
    }
    // The next system starts from a clean device table and service connection.
    os::System sys(configWith(os::makeMemorySdCard()));
    os::RunResult r = sys.run(hznRuntimeEntry<mountingMain>);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.leaks.empty());
}

// A program that brings the display and console up, draws and sees a button held, and ends with all of it
// still up.
int displayMain(int, char**) {
    gfxInitDefault();
    consoleInit(nullptr);
    hzn_printf("first program\n");
    hidScanInput();
    return hidKeysHeld(CONTROLLER_P1_AUTO) == KEY_A ? 0 : 1;
}

// What the next program sees before it brings anything up: no button sampled, and a line break that does
// not present.
int freshMain(int, char**) {
    // Read before any scan, so a KEY_A kept from displayMain would show up here.
    const bool nothingSampled = hidKeysHeld(CONTROLLER_P1_AUTO) == 0 && hidKeysDown(CONTROLLER_P1_AUTO) == 0;
    hzn_printf("second\n");
    return nothingSampled ? 0 : 1;
}

class HoldA : public os::InputSource {
  public:
    u64 nextScan() override { return KEY_A; }
};

TEST(System, EachProgramStartsWithTheLibraryFresh) {
    {
        os::System sys(configWith(os::makeMemorySdCard()));
        HoldA input;
        sys.controller().setSource(&input);
        EXPECT_EQ(sys.run(hznRuntimeEntry<displayMain>).status, 0);
        // Shows that the first program did present, which gives the zero count of the second its
        // meaning.
        EXPECT_GT(sys.display().presentCount(), 0u);
        // input is declared after sys and destroyed before it, so it is detached first to leave
        // the controller no dangling pointer.
        sys.controller().setSource(nullptr);
    }
    os::System sys(configWith(os::makeMemorySdCard()));
    EXPECT_EQ(sys.run(hznRuntimeEntry<freshMain>).status, 0);
    // The display is down: nothing presented; the text is drawn at the top of a blank console.
    EXPECT_EQ(sys.display().presentCount(), 0u);
    const hzn::api::TextConsole& console = hzn::api::screenConsole();
    // The first letter of "second"; text kept from displayMain would have an 'f' here. One line
    // break from row 0 then puts the cursor on row 1.
    EXPECT_EQ(console.cells()[0][0].ch, 's');
    EXPECT_EQ(console.cursorRow(), 1);
}

TEST(System, CardSlotAtStart) {
    auto card = os::makeSyntheticCard(hzn::test::testCardLayout());
    auto other = os::makeSyntheticCard(hzn::test::testCardLayout(9));
    struct Case {
        bool startWithCard;
        std::vector<std::shared_ptr<os::Card>> cards;
        bool inserted;
    } cases[] = {{true, {card, other}, true}, {false, {card}, false}, {true, {}, false}};
    for (const auto& c : cases) {
        os::SystemConfig config = configWith(os::makeMemorySdCard());
        config.cards = c.cards;
        config.startWithCard = c.startWithCard;
        os::System sys(std::move(config));
        // A card is in only if the flag is set and the list is not empty; with two cards it is the
        // first.
        EXPECT_EQ(sys.slot().inserted(), c.inserted);
        if (c.inserted) {
            EXPECT_EQ(sys.slot().card(), card);
            // The index counts from zero, so 1 is other, and it replaces the inserted card without
            // an eject in between.
            sys.slot().insert(size_t(1));
            EXPECT_EQ(sys.slot().card(), other);
            sys.slot().toggle();
            EXPECT_FALSE(sys.slot().inserted());
            sys.slot().toggle(); // the one that was in last
            EXPECT_EQ(sys.slot().card(), other);
        }
    }
}

} // namespace
