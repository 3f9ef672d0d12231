#include <cstdio>
#include <algorithm>
