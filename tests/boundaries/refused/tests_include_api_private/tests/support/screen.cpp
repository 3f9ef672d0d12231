#include "api/src/text_console.h"
