#include "os/system.h"
