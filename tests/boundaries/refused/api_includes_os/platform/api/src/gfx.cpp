#include "os/syscall.h"
#include "os/display.h"
