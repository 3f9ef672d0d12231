// Fuzz target: a --card synthetic:SIZE[:SEED] argument. It is refused with a reason, or gives a size within
// the bounds that reads back the same from its own form, and a card of that size whose partitions mount.
#include <string>

#include "fuzz_check.h"
#include "host/card_argument.h"

using namespace hzn;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string arg = "synthetic:" + std::string(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto parsed = host::parseSyntheticCard(arg, why);
    if (!parsed) {
        check(why.starts_with("synthetic:SIZE[:SEED]: "));
        return 0;
    }
    check(parsed->size >= os::kSoundSyntheticMinSize && parsed->size <= os::kSoundSyntheticMaxSize &&
          parsed->size % 512 == 0);
    const std::string form = "synthetic:" + std::to_string(parsed->size) + ":" + std::to_string(parsed->seed);
    const auto again = host::parseSyntheticCard(form, why);
    check(again && again->size == parsed->size && again->seed == parsed->seed);
    std::string err;
    const auto card = host::openCardArgument(arg, err);
    check(card && card->storageSize(0) + card->storageSize(1) == parsed->size);
    for (u32 p = 0; p < 3; ++p) {
        std::shared_ptr<os::FileSystem> fs;
        check(card->openFileSystem(p, fs) == 0);
    }
    return 0;
}
