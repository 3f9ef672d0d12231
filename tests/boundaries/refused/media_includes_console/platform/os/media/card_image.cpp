#include "os/card.h"
#include "os/system.h"
