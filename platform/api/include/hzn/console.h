// The text console: 80 columns by 45 lines on the framebuffer.
#pragma once
#include "hzn/types.h"

#define CONSOLE_COLUMNS 80
#define CONSOLE_ROWS 45

typedef struct PrintConsole PrintConsole;

#ifdef __cplusplus
extern "C" {
#endif

/// Initialises the default console (when `console` is null): cleared, white on black, cursor top left;
/// standard output goes to it unbuffered from then on.
PrintConsole* consoleInit(PrintConsole* console);

/// Writes ESC [ 2 J: blank screen, cursor at the top left.
void consoleClear(void);

void consoleExit(PrintConsole* console);

#ifdef __cplusplus
}
#endif
