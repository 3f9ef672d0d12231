#include "menu.h"

#include "util.h"

namespace {

constexpr u64 kSelectMask = KEY_A;
constexpr u64 kExitMask = KEY_B;
// Sticks only: the d-pad does not move the selection.
constexpr u64 kUpMask = KEY_LSTICK_UP | KEY_RSTICK_UP;
constexpr u64 kDownMask = KEY_LSTICK_DOWN | KEY_RSTICK_DOWN;

const MenuItem* menuCurrent = nullptr;
s32 menuCurrentCount = 0;
s32 menuSelIndex = 0;
MenuExitCallback menuExitCallback = nullptr;
bool menuCardIsInserted = false;

} // namespace

void menuResetState() {
    menuCurrent = nullptr;
    menuCurrentCount = 0;
    menuSelIndex = 0;
    menuExitCallback = nullptr;
    menuCardIsInserted = false;
}

void menuSetCurrent(const MenuItem* menuItems, MenuExitCallback exitCallback) {
    menuExitCallback = exitCallback;
    menuCurrent = menuItems;
    menuCurrentCount = 0;
    while (menuCurrent[menuCurrentCount].text != nullptr) {
        menuCurrentCount++;
    }
    menuSelIndex = 0;
    menuPrint();
}

void menuPrint() {
    consoleClear();
    printf("\x1b[36mGame Card dump tool\x1b[0m\n");
    if (menuCardIsInserted) {
        printf("\x1b[32mGame Card is inserted\n");
    } else {
        printf("\x1b[31mGame Card is NOT inserted\n");
    }
    printf("\x1b[0m\n");
    if (menuCurrent == nullptr) {
        return;
    }
    for (s32 i = 0; menuCurrent[i].text != nullptr; i++) {
        // Row texts may come from a card: never use them as a format.
        if (i == menuSelIndex) {
            printf("\x1b[7m%s\x1b[0m\n", menuCurrent[i].text);
        } else {
            printf("%s\n", menuCurrent[i].text);
        }
    }
}

int menuHandleInput() {
    const u64 keys = hidKeysDown(CONTROLLER_P1_AUTO);
    if (keys & kSelectMask) {
        if (menuCurrentCount > 0) {
            const MenuItem* item = &menuCurrent[menuSelIndex];
            if (item->callback != nullptr) {
                // The callback may replace or free the table: nothing of it is read afterwards.
                item->callback(item);
                return -1;
            }
        }
    }
    if ((keys & kExitMask) && menuExitCallback != nullptr) {
        menuExitCallback();
        return -1;
    }
    bool needsRefresh = false;
    if ((keys & kUpMask) && menuSelIndex > 0) {
        menuSelIndex--;
        needsRefresh = true;
    }
    if ((keys & kDownMask) && menuSelIndex + 1 < menuCurrentCount) {
        menuSelIndex++;
        return 1;
    }
    return needsRefresh ? 1 : 0;
}

bool menuHandleGameCardStatus(FsDeviceOperator* fsOperator) {
    const bool inserted = isGameCardInserted(fsOperator);
    if (inserted == menuCardIsInserted) {
        return false;
    }
    menuCardIsInserted = inserted;
    return true;
}

void menuUpdate(FsDeviceOperator* fsOperator) {
    const int inputStatus = menuHandleInput();
    if (inputStatus == -1) {
        return;
    }
    if (inputStatus == 1) {
        menuPrint();
        return;
    }
    if (menuHandleGameCardStatus(fsOperator)) {
        menuPrint();
    }
}
