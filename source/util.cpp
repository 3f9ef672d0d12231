#include "util.h"

#include "fsext.h"

bool isGameCardInserted(FsDeviceOperator* o) {
    bool inserted = false;
    if (R_FAILED(fsDeviceOperatorIsGameCardInserted(o, &inserted))) {
        return false;
    }
    return inserted;
}

void syncDisplay() {
    gfxFlushBuffers();
    gfxSwapBuffers();
    gfxWaitForVsync();
}

std::string printableName(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

bool isPlainEntryName(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strpbrk(name, "/:") == nullptr;
}
