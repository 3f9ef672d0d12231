// The system library's own state for the running program: the console it draws, the display's state, the
// latest controller sample, the service connection and the mounted devices. A program starts with all of
// it fresh; the runtime's start-up puts it so (handles of an earlier program are forgotten, not closed:
// they belonged to that program's console).
#pragma once
#include "hzn/internal/text_console.h"

namespace hzn::api {

/// The console standard output draws on.
TextConsole& screenConsole();

/// Whether the display is up (gfxInitDefault or consoleInit, until gfxExit): the console presents by
/// itself only then.
bool displayUp();
void setDisplayUp(bool up);

void resetDisplay();  ///< Console cleared and idle, display down, nothing drawn.
void resetInput();    ///< No buttons sampled.
void resetFsClient(); ///< Not connected to the file-system service.
void resetDevices();  ///< Nothing mounted, current directory "sdmc:/".

} // namespace hzn::api
