// Program entry, frame loop, main menu, the row callbacks and the framing shared by every operation.
#pragma once
#include <hzn.h>

#include "menu.h"

/// Clears the console and prints the operation's title, dim, with a blank line under it.
void startOperation(const char* title);

/// Prints the return prompt and makes the frame loop wait for any button before it redraws the menu.
void menuWaitForAnyButton();

/// Installs the main menu with `menuExit` as its exit callback.
void openMainMenu();

/// The main menu's exit callback: the program ends at the end of the frame.
void menuExit();

// Row callbacks of the main menu.
void dumpGameCartridgeMenuItem(const MenuItem* item);
void dumpGameCartridge2MenuItem(const MenuItem* item);
void dumpGameCartridgeFat32MenuItem(const MenuItem* item);
void dumpGameCartridge2Fat32MenuItem(const MenuItem* item);
void dumpGameCertificateMenuItem(const MenuItem* item);
void dumpPartitionDataMenuItem(const MenuItem* item);
void dumpPartitionRawMenuItem(const MenuItem* item);
void viewPartitionMenuItem(const MenuItem* item);

/// Exit callback of browsing: unmounts "view" and shows the main menu.
void viewPartitionExitCb();
