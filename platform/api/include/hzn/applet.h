// The applet's life cycle.
#pragma once
#include "hzn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Handles pending system messages: true to go on, false when the program must quit.
bool appletMainLoop(void);

#ifdef __cplusplus
}
#endif
