// Small helpers shared by the menu engine and the operations.
#pragma once
#include <hzn.h>

/// True when the card-presence request succeeds and reports a card; a failed request counts as no card.
bool isGameCardInserted(FsDeviceOperator* o);

/// Puts everything printed so far on the screen: flush, swap, wait for vertical sync.
void syncDisplay();

/// `text` as it may be shown on the console: every control character (below 0x20, and 0x7F) becomes "?",
/// so that a name read from a card can neither move the cursor nor clear the screen or draw lines.
std::string printableName(std::string_view text);

/// True when `name`, an entry name read from a mounted device, can be put behind a directory path
/// without leaving that directory: not empty, not "." or "..", and without "/" or ":".
bool isPlainEntryName(const char* name);
