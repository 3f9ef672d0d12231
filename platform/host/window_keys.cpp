/*
 * Turns SDL key codes and typed text into the key map's events by handing it the bytes a terminal
 * would send. Keys that type no text go through a switch; typed characters arrive separately as
 * text, which is looked up byte by byte.
 */
#include "host/window_keys.h"

namespace hzn::host {

std::optional<KeyEvent> keyEventOf(SDL_Keycode key, Uint16 modifiers) {
    using Sends = KeyBinding::Sends;
    const bool ctrl = (modifiers & KMOD_CTRL) != 0;
    // Each key as the terminal sends it: a cursor key's final byte, or the one byte.
    switch (key) {
    case SDLK_UP:
        return keyEvent(Sends::CursorKey, 'A');
    case SDLK_DOWN:
        return keyEvent(Sends::CursorKey, 'B');
    case SDLK_RIGHT:
        return keyEvent(Sends::CursorKey, 'C');
    case SDLK_LEFT:
        return keyEvent(Sends::CursorKey, 'D');
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return keyEvent(Sends::Byte, '\r');
    case SDLK_ESCAPE:
        return keyEvent(Sends::Byte, 0x1B);
    case SDLK_BACKSPACE:
        return keyEvent(Sends::Byte, 0x7F);
    // Without Ctrl this key gives nothing here, because its character comes through textKeyEvents;
    // an event from both would count one press twice.
    case SDLK_c:
        return ctrl ? keyEvent(Sends::Byte, 0x03) : std::nullopt;
    case SDLK_l:
        return ctrl ? keyEvent(Sends::Byte, 0x0C) : std::nullopt;
    default:
        return std::nullopt;
    }
}

void textKeyEvents(std::string_view text, std::vector<KeyEvent>& out) {
    for (char c : text) {
        if (auto ev = keyEvent(KeyBinding::Sends::Byte, c)) {
            out.push_back(*ev);
        }
    }
}

} // namespace hzn::host
