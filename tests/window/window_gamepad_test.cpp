// A gamepad without hardware: SDL's virtual joystick, plugged in while the window shows the menu, drives
// a dump with the stick and the A button, goes back with B and quits with PLUS.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <SDL.h>

#include "host/host.h"
#include "host/screen_output.h"
#include "host/window.h"
#include "hzn/runtime.h"
#include "os/card.h"
#include "os/sdcard.h"
#include "os/system.h"
#include "xvfb.h"

extern "C" int hznMain(int argc, char** argv);

namespace wintest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screens the program presents, for the test's thread to wait on.
class Screens {
  public:
    void add(const hzn::os::Screen& s) {
        std::lock_guard lock(m_);
        latest_ = s;
        cv_.notify_all();
    }
    /// Waits up to 10 s for a screen that `ok` accepts.
    bool waitFor(const std::function<bool(const hzn::os::Screen&)>& ok) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return ok(latest_); });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    hzn::os::Screen latest_{};
};

bool shows(const hzn::os::Screen& s, const std::string& text) {
    return hzn::host::screenText(s).find(text) != std::string::npos;
}

bool selects(const hzn::os::Screen& s, int row) {
    return shows(s, "Game Card dump tool") && s[size_t(row)][0].attrs.reverse;
}

// A virtual gamepad with every button and axis of SDL's game controller.
class VirtualPad {
  public:
    VirtualPad() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "test gamepad";
        index_ = SDL_JoystickAttachVirtualEx(&desc);
        if (index_ >= 0) {
            joystick_ = SDL_JoystickOpen(index_);
        }
    }
    ~VirtualPad() {
        if (joystick_) {
            SDL_JoystickClose(joystick_);
        }
        if (index_ >= 0) {
            SDL_JoystickDetachVirtual(index_);
        }
    }
    bool ok() const { return joystick_ != nullptr; }

    // Held long enough for the window's thread to see it, then let go.
    void press(SDL_GameControllerButton b) {
        SDL_JoystickSetVirtualButton(joystick_, b, SDL_PRESSED);
        std::this_thread::sleep_for(80ms);
        SDL_JoystickSetVirtualButton(joystick_, b, SDL_RELEASED);
        std::this_thread::sleep_for(80ms);
    }
    void tilt(SDL_GameControllerAxis a, Sint16 value) {
        SDL_JoystickSetVirtualAxis(joystick_, a, value);
        std::this_thread::sleep_for(80ms);
        SDL_JoystickSetVirtualAxis(joystick_, a, 0);
        std::this_thread::sleep_for(80ms);
    }

  private:
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};

TEST(WindowGamepad, VirtualGamepadDrivesADumpAndBack) {
    std::string err;
    auto xvfb = Xvfb::start(err);
    ASSERT_TRUE(xvfb) << "the window tests need Xvfb: " << err;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const fs::path dir = fs::temp_directory_path() / ("carddump_gamepad_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);

    int stoppedBy = 0;
    auto window = hzn::host::Window::open(err, stoppedBy);
    ASSERT_TRUE(window) << err;

    auto sd = hzn::os::openHostSdCard(dir.string(), err);
    ASSERT_TRUE(sd) << err;
    hzn::os::SystemConfig config;
    config.cards = {hzn::os::makeDemoCard()};
    config.sd = sd;
    config.vsync = hzn::os::VsyncMode::Real;
    hzn::os::System sys(std::move(config));
    hzn::host::connectFrontEnd(*window, sys);
    Screens screens;
    sys.display().onPresent = [&, show = sys.display().onPresent](const hzn::os::Screen& s) {
        show(s);
        screens.add(s);
    };
    hzn::os::RunResult result;
    std::thread program(
        [&] { result = sys.run([](int argc, char** argv) { return hznRuntimeRun(hznMain, argc, argv); }); });

    EXPECT_TRUE(screens.waitFor([](const auto& s) { return selects(s, 3); })) << "the menu";
    {
        VirtualPad pad; // plugged in now
        ASSERT_TRUE(pad.ok()) << SDL_GetError();
        pad.tilt(SDL_CONTROLLER_AXIS_LEFTY, 30000); // the left stick down
        EXPECT_TRUE(screens.waitFor([](const auto& s) { return selects(s, 4); })) << "the selection moved";
        pad.press(SDL_CONTROLLER_BUTTON_B); // the right face button: A
        EXPECT_TRUE(screens.waitFor([](const auto& s) {
            return shows(s, "without Certificate (game.xci)") &&
                   shows(s, "Press any button to return to menu");
        })) << "the dump ran";
        pad.press(SDL_CONTROLLER_BUTTON_A); // the bottom face button: B
        EXPECT_TRUE(screens.waitFor([](const auto& s) { return selects(s, 4); })) << "back in the menu";
        pad.press(SDL_CONTROLLER_BUTTON_START); // PLUS
    }
    program.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.leaks.empty());
    sys.display().onPresent = nullptr;
    sys.controller().setSource(nullptr);
    window->close();
    EXPECT_TRUE(fs::exists(dir / "switch" / "carddump" / "game.xci"));
    fs::remove_all(dir);
}

} // namespace
} // namespace wintest
