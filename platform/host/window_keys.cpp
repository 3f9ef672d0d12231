#include "host/window_keys.h"

namespace hzn::host {

std::string_view terminalBytesOf(SDL_Keycode key, Uint16 modifiers) {
    const bool ctrl = (modifiers & KMOD_CTRL) != 0;
    switch (key) {
    case SDLK_UP:
        return "\x1b[A";
    case SDLK_DOWN:
        return "\x1b[B";
    case SDLK_RIGHT:
        return "\x1b[C";
    case SDLK_LEFT:
        return "\x1b[D";
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return "\r";
    case SDLK_ESCAPE:
        return "\x1b";
    case SDLK_BACKSPACE:
        return "\x7f";
    case SDLK_c:
        return ctrl ? "\x03" : "";
    case SDLK_l:
        return ctrl ? "\x0c" : "";
    default:
        return "";
    }
}

} // namespace hzn::host
