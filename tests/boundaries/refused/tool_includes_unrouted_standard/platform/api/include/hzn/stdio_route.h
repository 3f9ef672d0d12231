#pragma once
#include <cstdio>
#define printf hzn_printf
#include <algorithm>
