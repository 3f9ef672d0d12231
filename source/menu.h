// The menu engine: one table of rows on the text console under a title and a card-presence line.
#pragma once
#include <hzn.h>

struct MenuItem;

/// Called with the row on which A was pressed.
typedef void (*MenuItemCallback)(const MenuItem* item);
/// Called when B is pressed in a menu.
typedef void (*MenuExitCallback)(void);

/// One menu row. A table is an array of rows ended by a row whose `text` is null; of that row only `text`
/// is read.
struct MenuItem {
    const char* text;
    MenuItemCallback callback; ///< May be null: A then does nothing.
    uintptr_t userdata;        ///< A partition number, or a path owned by the table's owner.
};

/// Puts the engine into its start state: no table, no selection, card presence unknown (false).
void menuResetState();

/// Makes `menuItems` the current table (not owned) with `exitCallback` for B, selects row 0 and draws it.
void menuSetCurrent(const MenuItem* menuItems, MenuExitCallback exitCallback);

/// One menu frame: handles the buttons of the latest input scan and keeps the card line current.
void menuUpdate(FsDeviceOperator* fsOperator);

/// -1 when a callback was called, 1 when the selection moved, 0 otherwise.
int menuHandleInput();

/// Clears the console and draws the current table.
void menuPrint();

/// Probes the card; true when its presence differs from the one shown (which is then updated).
bool menuHandleGameCardStatus(FsDeviceOperator* fsOperator);
