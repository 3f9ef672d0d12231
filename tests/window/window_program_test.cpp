// carddump --window on a virtual display, looked at and driven from outside as a person would: its
// pixels, a key press, a resize and closing the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "support/png_image.h"
#include "support/xci_builder.h"
#include "host/palette.h"
#include "host/png_file.h"
#include "host/window_layout.h"
#include "x11_probe.h"
#include "xvfb.h"
#include "support/cases.h"

namespace wintest {
namespace {

using testsupport::PrintTo;

namespace fs = std::filesystem;
using hzn::host::Image;
using hzn::host::kCellPixels;
using hzn::host::packed;
using namespace std::chrono_literals;

const u32 kWhite = packed(hzn::host::colourOf(hzn::os::Colour::Default));
const u32 kBlack = packed(hzn::host::kBackground);
// The window's picture at scale 1: the screen and the status line under it.
constexpr int kPictureWidth = hzn::host::kScreenWidth;
constexpr int kPictureHeight = 744;

class WindowProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        auto server = Xvfb::start(err);
        ASSERT_TRUE(server) << "the window tests need Xvfb: " << err;
        xvfb.emplace(std::move(*server));
        auto c = x11probe::Connection::open(xvfb->display(), err);
        ASSERT_TRUE(c) << err;
        x.emplace(std::move(*c));
        dir = fs::temp_directory_path() /
              ("carddump_window_test_" + std::to_string(::getpid()) + "_" + testName());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (HasFailure() && lastSeen.width > 0) {
            // What the window showed last, for whoever looks into the failure.
            std::string err;
            if (auto png = hzn::host::encodePng(lastSeen, err)) {
                const fs::path keep =
                    fs::temp_directory_path() / ("carddump_window_test_failure_" + testName() + ".png");
                std::ofstream(keep, std::ios::binary) << *png;
                std::cerr << "the window's last picture: " << keep.string() << "\n";
            }
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        x.reset();
        fs::remove_all(dir);
    }

    // The test's name as a file name (a parameterised test's holds a '/').
    static std::string testName() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }

    // Starts carddump --window on the virtual display; its standard error goes to a file.
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), {CARDDUMP_BIN, "--window", "--sd", (dir / "sd").string()});
        pid = spawn(args, windowProgramEnv(xvfb->display()), (dir / "stderr.txt").string());
        ASSERT_GE(pid, 0);
        auto w = x->findWindow("carddump", 10s);
        ASSERT_TRUE(w) << "no window appeared";
        win = *w;
    }

    // The window's picture once `ok` holds for it; nothing after `limit`.
    std::optional<Image> waitFor(const std::function<bool(const Image&)>& ok,
                                 std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<Image> img = x->grab(win);
            if (!img) { // the window went away: the program may have made it anew
                if (auto w = x->findWindow("carddump", 0ms)) {
                    win = *w;
                }
            }
            if (img && ok(*img)) {
                return img;
            }
            if (img) {
                lastSeen = *img;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // The window's picture once it has stayed the same for half a second (a menu draws over some frames).
    Image settled() {
        std::optional<Image> before = x->grab(win);
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(500ms);
            std::optional<Image> now = x->grab(win);
            if (now && before && now->pixels == before->pixels) {
                return *now;
            }
            before = std::move(now);
        }
        ADD_FAILURE() << "the window's picture never settled";
        return before ? *before : Image{};
    }

    // The exit status, or -1 when the program has not ended within `limit`.
    int waitExit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The menu with its selection on the given row of the screen (the first menu row is row 3).
    static bool menuSelects(const Image& img, int row) {
        if (img.width < hzn::host::kScreenWidth || img.height < hzn::host::kScreenHeight) {
            return false;
        }
        for (int r = 3; r < 19; ++r) {
            if (paperOf(img, r, 0) != (r == row ? kWhite : kBlack)) {
                return false;
            }
        }
        return true;
    }

    std::optional<Xvfb> xvfb;
    std::optional<x11probe::Connection> x;
    ::Window win = 0;
    pid_t pid = -1;
    Image lastSeen; ///< the last picture a wait looked at
    fs::path dir;
};

TEST_F(WindowProgram, ShowsTheMenuFollowsAKeyAndEndsCleanlyWhenClosed) {
    ASSERT_NO_FATAL_FAILURE(start({"--screenshot", (dir / "final.png").string()}));
    const std::optional<Image> shown = waitFor([](const Image& i) { return menuSelects(i, 3); });
    ASSERT_TRUE(shown) << "the menu";
    const Image& menu = *shown;
    EXPECT_EQ(menu.width, 1280) << "scale 1 on a screen that has room for it";
    EXPECT_EQ(menu.height, 744) << "the screen and the status line";
    EXPECT_EQ(menu.at(640, 720), 0x262626u) << "the status line";

    ASSERT_TRUE(x->typeKey(win, "Down"));
    ASSERT_TRUE(waitFor([](const Image& i) { return menuSelects(i, 4); })) << "the selection moved down";
    const Image moved = settled();

    x->askClose(win);
    EXPECT_EQ(waitExit(10s), 0);
    EXPECT_EQ(slurp(dir / "stderr.txt"), "") << "no complaint, no leaked handle";
    // The picture written at exit is the window's, pixel for pixel: one set of cells, one font.
    const Image final = fixtures::decodePng(slurp(dir / "final.png"));
    ASSERT_EQ(final.width, hzn::host::kScreenWidth);
    ASSERT_EQ(final.height, hzn::host::kScreenHeight);
    EXPECT_TRUE(samePixels(moved, final));
    EXPECT_FALSE(samePixels(menu, final));
}

TEST_F(WindowProgram, ResizesAndClosesWhileADumpRuns) {
    // A card whose dump takes seconds at 60 presentations a second.
    fixtures::XciLayout layout;
    layout.normal = {{"a.bin", fixtures::noise(4096, 5)}};
    layout.partition1Size = 160ull << 20;
    const fs::path card = dir / "big.xci";
    {
        const fixtures::Bytes bytes = fixtures::buildXci(layout);
        std::ofstream(card, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const auto cardSize = fs::file_size(card);
    ASSERT_NO_FATAL_FAILURE(start({"--card", card.string()}));
    ASSERT_TRUE(waitFor([](const Image& i) { return menuSelects(i, 3); })) << "the menu";
    ASSERT_TRUE(x->typeKey(win, "Return"));
    ASSERT_TRUE(waitFor([](const Image& i) { return i.width == 1280 && paperOf(i, 3, 0) == kBlack; }))
        << "the dump";

    // Half the size: the picture follows, letterboxed and scaled down, while the dump goes on.
    x->resize(win, 640, 400);
    const std::optional<Image> half = waitFor(
        [](const Image& i) { return i.width == 640 && i.height == 400 && i.at(320, 375) == 0x262626u; });
    ASSERT_TRUE(half) << "the picture at half size";
    const Image& small = *half;
    EXPECT_EQ(small.at(320, 5), kBlack) << "the letterbox above";
    EXPECT_EQ(small.at(320, 395), kBlack) << "the letterbox below";
    EXPECT_EQ(waitExit(0s), -1) << "still dumping";

    // Closing asks the program to quit: the dump ends first, whole.
    x->askClose(win);
    EXPECT_EQ(waitExit(60s), 0);
    EXPECT_EQ(fs::file_size(dir / "sd" / "switch" / "carddump" / "game.xci"), cardSize);
    EXPECT_EQ(slurp(dir / "stderr.txt"), "");
}

// F11 with and without a window manager: fullscreen and back, each time with the whole picture (every row
// of the screen, the selection, the status line) at the window's new size, and Ctrl-L draws it all again
// after something else drew over the window.
struct FullscreenCase {
    const char* name;
    const char* windowManager; ///< none: the bare display
};

class WindowFullscreen : public WindowProgram, public ::testing::WithParamInterface<FullscreenCase> {};

TEST_P(WindowFullscreen, F11TogglesWithTheWholePictureAndCtrlLRedrawsIt) {
    std::optional<WindowManager> wm;
    if (const char* program = GetParam().windowManager) {
        std::string err;
        auto started = WindowManager::start(program, xvfb->display(), err);
        if (!started) {
            GTEST_SKIP() << "no window manager to test under: " << err;
        }
        wm.emplace(std::move(*started));
        ASSERT_TRUE(x->waitForWindowManager(20s)) << program << " did not take the display";
    }
    ASSERT_NO_FATAL_FAILURE(start({"--screenshot", (dir / "final.png").string()}));
    ASSERT_TRUE(waitFor([](const Image& i) { return menuSelects(i, 3); })) << "the menu";
    const Image shown = settled();
    ASSERT_GE(shown.width, kPictureWidth);
    ASSERT_GE(shown.height, kPictureHeight);
    const Image whole = crop(shown, 0, 0, kPictureWidth, kPictureHeight);
    ASSERT_EQ(whole.at(640, 730), 0x262626u) << "the status line";

    // The display is 1600x1000: the picture at scale 1 in the middle, black around it.
    const hzn::host::Placement centred = hzn::host::placePicture(1600, 1000, kPictureWidth, kPictureHeight);
    auto fullscreenShows = [&](const Image& i) {
        return i.width == 1600 && i.height == 1000 && samePixelsAt(i, centred.x, centred.y, whole) &&
               i.at(0, 0) == kBlack && i.at(1599, 999) == kBlack;
    };
    ASSERT_TRUE(x->typeKey(win, "F11"));
    EXPECT_TRUE(waitFor(fullscreenShows)) << "fullscreen with the whole picture";
    // A window manager may send its last configure and expose events after the first full picture; the
    // program's redraw for them must not be taken for Ctrl-L's, so paint over only once it is quiet.
    settled();
    bool drawnOver = false;
    for (int attempt = 0; attempt < 5 && !drawnOver; ++attempt) {
        x->fill(win, 0, 0, 1600, 1000, 0xFF00FF);
        drawnOver = waitFor([](const Image& i) { return i.at(800, 500) == 0xFF00FFu; }, 2s).has_value();
    }
    ASSERT_TRUE(drawnOver) << "drawn over";
    ASSERT_TRUE(x->typeKey(win, "Control_L+l"));
    EXPECT_TRUE(waitFor(fullscreenShows)) << "Ctrl-L drew the whole picture again";

    ASSERT_TRUE(x->typeKey(win, "F11"));
    EXPECT_TRUE(waitFor([&](const Image& i) {
        return i.width == kPictureWidth && i.height == kPictureHeight && samePixels(i, whole);
    })) << "back in a window with the whole picture";

    x->askClose(win);
    EXPECT_EQ(waitExit(10s), 0);
    EXPECT_EQ(slurp(dir / "stderr.txt"), "");
    // What the window showed throughout is the program's screen, pixel for pixel.
    const Image final = fixtures::decodePng(slurp(dir / "final.png"));
    EXPECT_TRUE(samePixels(whole, final));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowFullscreen,
                         ::testing::Values(FullscreenCase{"WithoutOne", nullptr},
                                           FullscreenCase{"Openbox", "openbox"}),
                         testsupport::caseName);

} // namespace
} // namespace wintest
