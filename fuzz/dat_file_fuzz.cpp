// Fuzz target: DAT files (XML or text) of any bytes must parse or be refused with a message, never crash or
// hang; the fixdat of what parsed reads back to the same header name and entries (each name as XML can
// carry it: a character XML cannot hold is replaced).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/dat/fixdat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace cardimages;
    DatRoms roms;
    std::string err;
    if (parseDat(std::string_view(reinterpret_cast<const char*>(data), size), roms, err)) {
        const Digests d{"00000000", std::string(32, '0'), std::string(40, '0'), std::string(64, '0')};
        (void)matchDat(roms, 0, d, "game.xci");
        DatCollection dats;
        dats.add("fuzz.dat", roms);
        std::string text;
        renderFixdat(dats, [&](std::string_view piece) { text += piece; });
        DatRoms back;
        if (!parseDat(text, back, err) || back.size() != roms.size() ||
            xmlEscape(back.header().name) != xmlEscape(fixdatName(dats))) {
            __builtin_trap();
        }
        for (size_t i = 0; i < roms.size(); i++) {
            const DatRom a = roms.at(i), b = back.at(i);
            if (xmlEscape(a.game) != xmlEscape(b.game) || xmlEscape(a.name) != xmlEscape(b.name) ||
                a.size != b.size || a.crc32 != b.crc32 || a.md5 != b.md5 || a.sha1 != b.sha1 ||
                a.sha256 != b.sha256) {
                __builtin_trap();
            }
        }
    } else if (err.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
