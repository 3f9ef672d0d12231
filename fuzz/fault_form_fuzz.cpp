// Fuzz target: a --fault form. A form either parses or is refused with a message that quotes it; a parsed
// one reads back the same from its own command-line form, and a plan holding it answers every check.
#include <string>

#include "fuzz_check.h"
#include "os/fault_plan.h"

using namespace hzn::os;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string err;
    auto fault = parseFault(text, err);
    if (!fault) {
        check(err.starts_with("invalid fault \"") && err.find(text) != std::string::npos);
        return 0;
    }
    const std::string form = formatFault(*fault);
    std::string again;
    auto reread = parseFault(form, again);
    check(reread && *reread == *fault);
    check(formatFault(*reread) == form);

    FaultPlan plan;
    plan.add(*fault);
    u64 failed = 0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k <= int(FaultKind::MountCard); ++k) {
            failed += plan.check(FaultKind(k)) != 0;
        }
        failed += plan.checkStorageRead(u64(i) * 4096, 4096) != 0;
        failed += plan.checkFileRead() != 0;
        failed += plan.ejectBeforeRead();
        failed += plan.checkRequest(fault->interface, fault->command) != 0;
        failed += plan.checkSdWrite() != 0;
    }
    check(plan.hitCount() == failed);
    return 0;
}
