#include "hzn/path.h"
