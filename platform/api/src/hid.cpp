// Controller input. The console has one controller, read for player 1 and for handheld mode alike.
#include "hzn/hid.h"
#include "os/system.h"

namespace {

hzn::os::Controller& controller() {
    return hzn::os::System::current().controller();
}

bool isFirstController(HidControllerID id) {
    return id == CONTROLLER_P1_AUTO || id == CONTROLLER_PLAYER_1 || id == CONTROLLER_HANDHELD;
}

} // namespace

extern "C" {

void hidScanInput(void) {
    controller().scan();
}

u64 hidKeysDown(HidControllerID id) {
    return isFirstController(id) ? controller().keysDown() : 0;
}

u64 hidKeysHeld(HidControllerID id) {
    return isFirstController(id) ? controller().keysHeld() : 0;
}

} // extern "C"
