/*
 * Translates SDL game controllers into the program's button bits. Device events passed to handle
 * keep a list of open pads in order of arrival, and the first in the list is player 1. Button and
 * stick events change nothing here: player1 asks SDL for the pad's current state and
 * consoleButtons maps that snapshot to bits. The mapping itself needs no SDL device, only a
 * PadState.
 */
#include "host/gamepad.h"

#include <algorithm>
#include <cmath>

#include "hzn/hid.h"

namespace hzn::host {

namespace {

struct ButtonBit {
    SDL_GameControllerButton button;
    u64 bit;
};

// A and B are crossed, and so are X and Y: SDL's A gives KEY_B and its X gives KEY_Y.
constexpr ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, KEY_B},
    {SDL_CONTROLLER_BUTTON_B, KEY_A},
    {SDL_CONTROLLER_BUTTON_X, KEY_Y},
    {SDL_CONTROLLER_BUTTON_Y, KEY_X},
    {SDL_CONTROLLER_BUTTON_START, KEY_PLUS},
    {SDL_CONTROLLER_BUTTON_BACK, KEY_MINUS},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, KEY_L},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, KEY_R},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, KEY_LSTICK},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, KEY_RSTICK},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, KEY_DUP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, KEY_DDOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, KEY_DLEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, KEY_DRIGHT},
};

struct StickBits {
    SDL_GameControllerAxis x, y;
    u64 left, right, up, down;
};

constexpr StickBits kSticks[] = {
    {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, KEY_LSTICK_LEFT, KEY_LSTICK_RIGHT, KEY_LSTICK_UP,
     KEY_LSTICK_DOWN},
    {SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, KEY_RSTICK_LEFT, KEY_RSTICK_RIGHT, KEY_RSTICK_UP,
     KEY_RSTICK_DOWN},
};

// SDL axes run from -32768 to 32767, so a full negative push comes out a hair beyond -1.
constexpr double kFullScale = 32767.0;

// A direction's component counts when it is at least sin(22.5 degrees) of the stick's deflection: the
// stick then points within one of the three sectors of 45 degrees around that direction.
constexpr double kDirectionShare = 0.38268343236508984;

// Gives one direction or two neighbouring ones. For x 0.8 and y 0.3 the length is about 0.854 and
// the share needed 0.327, so only right is set; for x 0.6 and y 0.6 the share is 0.325, so right
// and down both are.
u64 stickBits(const PadState& pad, const StickBits& s) {
    const double x = pad.axes[s.x] / kFullScale, y = pad.axes[s.y] / kFullScale; // y grows downwards
    const double length = std::hypot(x, y);
    // The dead zone is a circle, measured on the length and not on each axis. Without this return
    // a centred stick, with length 0, would meet all four comparisons below.
    if (length <= kStickDeadZone) {
        return 0;
    }
    u64 bits = 0;
    if (x <= -kDirectionShare * length) {
        bits |= s.left;
    }
    if (x >= kDirectionShare * length) {
        bits |= s.right;
    }
    if (y <= -kDirectionShare * length) {
        bits |= s.up;
    }
    if (y >= kDirectionShare * length) {
        bits |= s.down;
    }
    return bits;
}

} // namespace

u64 consoleButtons(const PadState& pad) {
    u64 bits = 0;
    for (const ButtonBit& b : kButtons) {
        if (pad.buttons[b.button]) {
            bits |= b.bit;
        }
    }
    for (const StickBits& s : kSticks) {
        bits |= stickBits(pad, s);
    }
    // Triggers are axes in SDL, so each becomes a button by comparing its raw value with the
    // threshold scaled up to the axis range.
    if (pad.axes[SDL_CONTROLLER_AXIS_TRIGGERLEFT] >= kTriggerThreshold * kFullScale) {
        bits |= KEY_ZL;
    }
    if (pad.axes[SDL_CONTROLLER_AXIS_TRIGGERRIGHT] >= kTriggerThreshold * kFullScale) {
        bits |= KEY_ZR;
    }
    return bits;
}

Gamepads::~Gamepads() {
    for (SDL_GameController* pad : pads_) {
        SDL_GameControllerClose(pad);
    }
}

bool Gamepads::handle(const SDL_Event& ev) {
    switch (ev.type) {
    case SDL_CONTROLLERDEVICEADDED:
        // In this event which is a device index, good only for opening; in the removal event it is
        // an instance id. That is why the pads are compared by instance id.
        if (SDL_GameController* pad = SDL_GameControllerOpen(ev.cdevice.which)) {
            const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
            const bool known = std::any_of(pads_.begin(), pads_.end(), [id](SDL_GameController* p) {
                return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p)) == id;
            });
            if (known) {
                SDL_GameControllerClose(pad); // opened twice: drop the second reference
            } else {
                // The player index is the pad's place in the list, so it is taken before the pad
                // is added.
                SDL_GameControllerSetPlayerIndex(pad, int(pads_.size()));
                pads_.push_back(pad);
            }
        }
        return true;
    case SDL_CONTROLLERDEVICEREMOVED: {
        const auto gone = std::find_if(pads_.begin(), pads_.end(), [&ev](SDL_GameController* p) {
            return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p)) == ev.cdevice.which;
        });
        if (gone != pads_.end()) {
            SDL_GameControllerClose(*gone);
            pads_.erase(gone);
            // Erasing moves the later pads down, so all are renumbered: when the first of three
            // leaves, the second becomes player 1.
            for (size_t i = 0; i < pads_.size(); ++i) {
                SDL_GameControllerSetPlayerIndex(pads_[i], int(i));
            }
        }
        return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERAXISMOTION:
    // These count as handled although nothing is stored, since player1 polls the state.
    case SDL_CONTROLLERDEVICEREMAPPED:
        return true;
    default:
        return false;
    }
}

u64 Gamepads::player1() const {
    if (pads_.empty()) {
        return 0;
    }
    // Only the oldest pad still connected is read; its values are as fresh as SDL's last event
    // update.
    SDL_GameController* pad = pads_.front();
    PadState state;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        state.buttons[size_t(b)] = SDL_GameControllerGetButton(pad, SDL_GameControllerButton(b)) != 0;
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        state.axes[size_t(a)] = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(a));
    }
    return consoleButtons(state);
}

} // namespace hzn::host
