#include "host/quote.h"
#include "os/system.h"
