// Controller input.
#pragma once
#include "hzn/types.h"

#define BIT(n) (1ULL << (n))

typedef enum {
    KEY_A = BIT(0),
    KEY_B = BIT(1),
    KEY_X = BIT(2),
    KEY_Y = BIT(3),
    KEY_LSTICK = BIT(4),
    KEY_RSTICK = BIT(5),
    KEY_L = BIT(6),
    KEY_R = BIT(7),
    KEY_ZL = BIT(8),
    KEY_ZR = BIT(9),
    KEY_PLUS = BIT(10),
    KEY_MINUS = BIT(11),
    KEY_DLEFT = BIT(12),
    KEY_DUP = BIT(13),
    KEY_DRIGHT = BIT(14),
    KEY_DDOWN = BIT(15),
    KEY_LSTICK_LEFT = BIT(16),
    KEY_LSTICK_UP = BIT(17),
    KEY_LSTICK_RIGHT = BIT(18),
    KEY_LSTICK_DOWN = BIT(19),
    KEY_RSTICK_LEFT = BIT(20),
    KEY_RSTICK_UP = BIT(21),
    KEY_RSTICK_RIGHT = BIT(22),
    KEY_RSTICK_DOWN = BIT(23),
    KEY_SL = BIT(24),
    KEY_SR = BIT(25),
    KEY_TOUCH = BIT(26),
} HidControllerKeys;

typedef enum {
    CONTROLLER_PLAYER_1 = 0,
    CONTROLLER_HANDHELD = 8,
    CONTROLLER_P1_AUTO = 10, ///< Player 1's controller, else the handheld one.
} HidControllerID;

#ifdef __cplusplus
extern "C" {
#endif

/// Samples the controllers.
void hidScanInput(void);
/// Buttons held at the latest scan and not at the one before.
u64 hidKeysDown(HidControllerID id);
/// Buttons held at the latest scan.
u64 hidKeysHeld(HidControllerID id);

#ifdef __cplusplus
}
#endif
