#pragma once
#include "hzn/types.h"
