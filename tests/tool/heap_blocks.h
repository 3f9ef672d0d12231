// The number of heap blocks the program holds: every form of operator new and delete is counted.
#pragma once
#include <cstddef>

namespace tooltest {

/// Blocks taken with operator new and not yet given back.
long liveHeapBlocks();

} // namespace tooltest
