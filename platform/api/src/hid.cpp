// Controller input. The console has one controller, read for player 1 and for handheld mode alike.
#include "hzn/hid.h"

#include "hzn/internal/library_state.h"
#include "os/syscall.h"

namespace {

hzn::sys::ControllerSample g_sample;

bool isFirstController(HidControllerID id) {
    return id == CONTROLLER_P1_AUTO || id == CONTROLLER_PLAYER_1 || id == CONTROLLER_HANDHELD;
}

} // namespace

void hzn::api::resetInput() {
    g_sample = {};
}

extern "C" {

void hidScanInput(void) {
    g_sample = hzn::sys::sampleController();
}

u64 hidKeysDown(HidControllerID id) {
    return isFirstController(id) ? g_sample.down : 0;
}

u64 hidKeysHeld(HidControllerID id) {
    return isFirstController(id) ? g_sample.held : 0;
}

} // extern "C"
