// A gamepad's buttons and sticks as the console's buttons.
#include <gtest/gtest.h>

#include "host/gamepad.h"
#include "hzn/hid.h"
#include "support/cases.h"

namespace hzn::host {
namespace {

struct PadCase {
    const char* name;
    std::vector<SDL_GameControllerButton> buttons;
    std::vector<std::pair<SDL_GameControllerAxis, s16>> axes;
    u64 expected;
};

using testsupport::PrintTo;

class Gamepad : public ::testing::TestWithParam<PadCase> {};

TEST_P(Gamepad, ConsoleButtons) {
    const PadCase& c = GetParam();
    PadState pad;
    for (auto b : c.buttons) {
        pad.buttons[b] = true;
    }
    for (auto [axis, value] : c.axes) {
        pad.axes[axis] = value;
    }
    EXPECT_EQ(consoleButtons(pad), c.expected);
}

using B = SDL_GameControllerButton;
INSTANTIATE_TEST_SUITE_P(
    Map, Gamepad,
    ::testing::Values(PadCase{"Nothing", {}, {}, 0},
                      // By position: SDL's A is the bottom face button, the console's B.
                      PadCase{"FaceButtonsByPosition",
                              {B::SDL_CONTROLLER_BUTTON_A, B::SDL_CONTROLLER_BUTTON_B,
                               B::SDL_CONTROLLER_BUTTON_X, B::SDL_CONTROLLER_BUTTON_Y},
                              {},
                              KEY_B | KEY_A | KEY_Y | KEY_X},
                      PadCase{"RightFaceIsA", {B::SDL_CONTROLLER_BUTTON_B}, {}, KEY_A},
                      PadCase{"StartBackArePlusMinus",
                              {B::SDL_CONTROLLER_BUTTON_START, B::SDL_CONTROLLER_BUTTON_BACK},
                              {},
                              KEY_PLUS | KEY_MINUS},
                      PadCase{"ShouldersAndClicks",
                              {B::SDL_CONTROLLER_BUTTON_LEFTSHOULDER, B::SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                               B::SDL_CONTROLLER_BUTTON_LEFTSTICK, B::SDL_CONTROLLER_BUTTON_RIGHTSTICK},
                              {},
                              KEY_L | KEY_R | KEY_LSTICK | KEY_RSTICK},
                      PadCase{"Dpad",
                              {B::SDL_CONTROLLER_BUTTON_DPAD_UP, B::SDL_CONTROLLER_BUTTON_DPAD_LEFT},
                              {},
                              KEY_DUP | KEY_DLEFT},
                      PadCase{"GuideIsNotAConsoleButton", {B::SDL_CONTROLLER_BUTTON_GUIDE}, {}, 0},
                      PadCase{"TriggersFromHalfTravel",
                              {},
                              {{SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16384},
                               {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16000}},
                              KEY_ZL},
                      PadCase{"StickInsideDeadZone",
                              {},
                              {{SDL_CONTROLLER_AXIS_LEFTX, 11000}, {SDL_CONTROLLER_AXIS_LEFTY, -3000}},
                              0},
                      PadCase{"StickDown", {}, {{SDL_CONTROLLER_AXIS_LEFTY, 20000}}, KEY_LSTICK_DOWN},
                      PadCase{"StickUpMostlyWithSomeDrift",
                              {},
                              {{SDL_CONTROLLER_AXIS_LEFTY, -32768}, {SDL_CONTROLLER_AXIS_LEFTX, 9000}},
                              KEY_LSTICK_UP},
                      PadCase{"StickDiagonal",
                              {},
                              {{SDL_CONTROLLER_AXIS_LEFTY, -23000}, {SDL_CONTROLLER_AXIS_LEFTX, -23000}},
                              KEY_LSTICK_UP | KEY_LSTICK_LEFT},
                      PadCase{"RightStick", {}, {{SDL_CONTROLLER_AXIS_RIGHTX, 32767}}, KEY_RSTICK_RIGHT}),
    testsupport::caseName);

} // namespace
} // namespace hzn::host
