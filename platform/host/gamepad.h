// Gamepads through SDL's game controller API: their buttons and sticks as the console's controller bits.
#pragma once
#include <array>
#include <vector>

#include <SDL.h>

#include "hzn/types.h"

namespace hzn::host {

/// What a gamepad holds at one moment, in SDL's positional names (A is the bottom face button).
struct PadState {
    std::array<bool, SDL_CONTROLLER_BUTTON_MAX> buttons{};
    std::array<s16, SDL_CONTROLLER_AXIS_MAX> axes{};
};

/// A stick is centred while its deflection stays within this share of full scale.
constexpr double kStickDeadZone = 0.35;
/// A trigger counts as pressed from this share of its travel.
constexpr double kTriggerThreshold = 0.5;

/// The console's buttons held on `pad`. Face buttons go by position, as the console names them: bottom B,
/// right A, left Y, top X; start is PLUS and back MINUS; shoulders L and R, triggers ZL and ZR; the stick
/// clicks; the d-pad; each stick outside its dead zone as its (up to two) nearest of eight directions.
u64 consoleButtons(const PadState& pad);

/// The gamepads that are connected, in the order they came; the first is player 1 and drives the
/// console's controller. Lives on the thread that handles SDL's events.
class Gamepads {
  public:
    Gamepads() = default;
    Gamepads(const Gamepads&) = delete;
    Gamepads& operator=(const Gamepads&) = delete;
    ~Gamepads();

    /// Handles SDL's controller device events; returns true when the event was one of them.
    bool handle(const SDL_Event& ev);
    bool any() const { return !pads_.empty(); }
    /// Player 1's buttons now (none without a gamepad).
    u64 player1() const;

  private:
    std::vector<SDL_GameController*> pads_;
};

} // namespace hzn::host
