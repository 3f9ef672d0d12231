// Small helpers shared by the menu engine and the operations.
#pragma once
#include <hzn.h>

/// True when the card-presence request succeeds and reports a card; a failed request counts as no card.
bool isGameCardInserted(FsDeviceOperator* o);

/// Puts everything printed so far on the screen: flush, swap, wait for vertical sync.
void syncDisplay();

/// True when `name`, an entry name read from a mounted device, can be put behind a directory path
/// without leaving that directory: not empty, not "." or "..", and without "/" or ":".
bool isPlainEntryName(const char* name);
