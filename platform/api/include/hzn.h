// The system library: everything the program calls. The program includes this header before any other
// of its own; the standard headers it needs come with it (hzn/stdio_route.h).
#pragma once
#include "hzn/applet.h"
#include "hzn/console.h"
#include "hzn/fs.h"
#include "hzn/fs_dev.h"
#include "hzn/gfx.h"
#include "hzn/hid.h"
#include "hzn/ipc.h"
#include "hzn/result.h"
#include "hzn/service.h"
#include "hzn/svc.h"
#include "hzn/types.h"

#include "hzn/stdio_route.h"
