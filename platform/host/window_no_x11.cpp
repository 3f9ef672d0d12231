// The window's questions to its X display in a build without libX11 (CARDDUMP_WINDOW_X11=OFF): every display
// is taken as other systems' are, rendering directly and with a compositor that makes windows fullscreen.
#include "host/window_x11.h"

namespace hzn::host {

bool rendersDirectly(SDL_Window*) {
    return true;
}

bool windowManagerDoesFullscreen(SDL_Window*) {
    return true;
}

} // namespace hzn::host
