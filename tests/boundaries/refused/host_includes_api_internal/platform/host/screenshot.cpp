#include "hzn/internal/text_console.h"
