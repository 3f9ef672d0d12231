// The first controller: samples its input source once per scan.
#include "os/controller.h"

namespace hzn::os {

void Controller::scan() {
    const u64 held = source_ ? source_->nextScan() : 0;
    down_ = held & ~held_;
    held_ = held;
    ++scans_;
}

} // namespace hzn::os
