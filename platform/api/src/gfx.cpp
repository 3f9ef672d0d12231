// The display: the console's frame handed to the display, presented, and paced by vertical sync.
#include "hzn/gfx.h"

#include <cstring>
#include <type_traits>

#include "hzn/internal/library_state.h"
#include "os/syscall.h"

namespace {
bool g_up = false;
hzn::os::Screen g_back{};  ///< The frame handed to the display, presented at the next swap.
hzn::os::Screen g_shown{}; ///< The frame presented last, when `g_anyShown`.
bool g_anyShown = false;

/// Whether two frames hold the same cells, told from their bytes at once: a cell's bytes are its value.
bool sameFrame(const hzn::os::Screen& a, const hzn::os::Screen& b) {
    static_assert(std::has_unique_object_representations_v<hzn::os::Screen>);
    return std::memcmp(a.data(), b.data(), sizeof(hzn::os::Screen)) == 0;
}
} // namespace

namespace hzn::api {

bool displayUp() {
    return g_up;
}

void setDisplayUp(bool up) {
    g_up = up;
}

void resetDisplay() {
    screenConsole().reset();
    screenConsole().onAutoPresent = nullptr;
    g_up = false;
    g_back = {};
    g_shown = {};
    g_anyShown = false;
}

} // namespace hzn::api

extern "C" {

void gfxInitDefault(void) {
    g_up = true;
}

void gfxExit(void) {
    g_up = false;
}

void gfxFlushBuffers(void) {
    g_back = hzn::api::screenConsole().cells();
}

// A frame the display shows already is not handed to it again (a progress line the console has just
// presented, then synced): the display draws each new picture once.
void gfxSwapBuffers(void) {
    if (g_anyShown && sameFrame(g_back, g_shown)) {
        return;
    }
    hzn::sys::presentFrame(g_back);
    g_shown = g_back;
    g_anyShown = true;
}

void gfxWaitForVsync(void) {
    hzn::sys::waitForVsync();
}

} // extern "C"
