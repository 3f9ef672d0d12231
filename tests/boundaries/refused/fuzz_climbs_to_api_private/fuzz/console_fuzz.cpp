#include "../platform/api/src/text_console.h"
