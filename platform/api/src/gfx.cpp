// The display: presentation of the console's picture and vertical sync.
#include "hzn/gfx.h"
#include "os/system.h"

namespace {
hzn::os::Display& display() {
    return hzn::os::System::current().display();
}
} // namespace

extern "C" {

void gfxInitDefault(void) {
    display().initialised = true;
}

void gfxExit(void) {
    display().initialised = false;
}

void gfxFlushBuffers(void) {
    display().flush();
}

void gfxSwapBuffers(void) {
    display().swap();
}

void gfxWaitForVsync(void) {
    display().waitForVsync();
}

} // extern "C"
