#include "cli/quote.h"
#include "os/system.h"
