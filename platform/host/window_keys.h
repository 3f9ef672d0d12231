// The window's keyboard: the terminal front end's key map, reached from SDL's keys and typed text.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include <SDL.h>

#include "host/key_map.h"

namespace hzn::host {

/// The event of a key that types no text (arrows, Enter, Escape, Backspace, Ctrl-C, Ctrl-L); nothing for
/// the others, whose text arrives as text input.
std::optional<KeyEvent> keyEventOf(SDL_Keycode key, Uint16 modifiers);

/// The events of typed text, one per character the key map knows.
void textKeyEvents(std::string_view text, std::vector<KeyEvent>& out);

} // namespace hzn::host
