#include "host/options.h"
