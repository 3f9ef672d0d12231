// Numbers as the format's messages show them.
#include "cardformat/card_layout.h"

namespace hzn::format {

std::string hexString(std::uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + s;
}

} // namespace hzn::format
