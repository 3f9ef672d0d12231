// The applet's life cycle: the program must quit when the system asks it to or when its input has ended.
#include "hzn/applet.h"

#include "os/syscall.h"

extern "C" bool appletMainLoop(void) {
    return hzn::sys::appletMainLoop();
}
