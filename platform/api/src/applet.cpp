// The applet's life cycle: the program must quit when the system asks it to or when its input has ended.
#include "hzn/applet.h"
#include "os/system.h"

extern "C" bool appletMainLoop(void) {
    auto& sys = hzn::os::System::current();
    if (sys.applet().quitRequested())
        return false;
    const hzn::os::InputSource* source = sys.controller().source();
    return !(source && source->exhausted());
}
