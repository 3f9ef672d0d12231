// carddump --window on a virtual display, looked at and driven from outside as a person would: its
// pixels, a key press, a resize and closing the window.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/png_image.h"
#include "fixtures/xci_builder.h"
#include "host/palette.h"
#include "host/png_file.h"
#include "x11_probe.h"
#include "xvfb.h"

namespace wintest {
namespace {

namespace fs = std::filesystem;
using hzn::host::Image;
using hzn::host::kCellPixels;
using hzn::host::packed;
using namespace std::chrono_literals;

const u32 kWhite = packed(hzn::host::colourOf(hzn::os::Colour::Default));
const u32 kBlack = packed(hzn::host::kBackground);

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
        dir = fs::temp_directory_path() / ("carddump_window_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (HasFailure() && lastSeen.width > 0) {
            // What the window showed last, for whoever looks into the failure.
            std::string err;
            if (auto png = hzn::host::encodePng(lastSeen, err)) {
                const fs::path keep =
                    fs::temp_directory_path() /
                    (std::string("carddump_window_test_failure_") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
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

    // Starts carddump --window on the virtual display; its standard error goes to a file.
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), {CARDDUMP_BIN, "--window", "--sd", (dir / "sd").string()});
        const std::string errPath = (dir / "stderr.txt").string();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("DISPLAY", xvfb->display().c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1); // see xvfb.cpp
            const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        auto w = x->findWindow("carddump", 10s);
        ASSERT_TRUE(w) << "no window appeared";
        win = *w;
    }

    // The window's picture once `ok` holds for it; nothing after 20 s.
    std::optional<Image> waitFor(const std::function<bool(const Image&)>& ok) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<Image> img = x->grab(win);
            if (!img) // the window went away: the program may have made it anew
                if (auto w = x->findWindow("carddump", 0ms))
                    win = *w;
            if (img && ok(*img))
                return img;
            if (img)
                lastSeen = *img;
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
            if (now && before && now->pixels == before->pixels)
                return *now;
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
        if (img.width < hzn::host::kScreenWidth || img.height < hzn::host::kScreenHeight)
            return false;
        for (int r = 3; r < 19; ++r)
            if (paperOf(img, r, 0) != (r == row ? kWhite : kBlack))
                return false;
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
    fixtures::XciSpec spec;
    spec.normal = {{"a.bin", fixtures::noise(4096, 5)}};
    spec.partition1Size = 160ull << 20;
    const fs::path card = dir / "big.xci";
    {
        const fixtures::Bytes bytes = fixtures::buildXci(spec);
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

} // namespace
} // namespace wintest
