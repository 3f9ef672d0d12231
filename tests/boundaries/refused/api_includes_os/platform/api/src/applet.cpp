#include "os/syscall.h"
