// Fuzz target: DAT files (XML) of any bytes must parse or be refused with a message, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/imagetool/dat_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hzn::host::imagetool;
    DatRoms roms;
    std::string err;
    if (parseDat(std::string_view(reinterpret_cast<const char*>(data), size), roms, err)) {
        const Digests d{"00000000", std::string(32, '0'), std::string(40, '0'), std::string(64, '0')};
        (void)matchDat(roms, 0, d, "game.xci");
    } else if (err.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
