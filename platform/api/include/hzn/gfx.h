// The display.
#pragma once
#include "hzn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void gfxInitDefault(void);
void gfxExit(void);
/// Hands the frame drawn so far to the display.
void gfxFlushBuffers(void);
/// Presents the handed frame.
void gfxSwapBuffers(void);
/// Blocks until the next vertical sync.
void gfxWaitForVsync(void);

#ifdef __cplusplus
}
#endif
