// The window's keyboard: keys turned into what a terminal would send for them, so that the window and the
// terminal front end share one key map (KeyDecoder).
#pragma once
#include <string_view>

#include <SDL.h>

namespace hzn::host {

/// The bytes a terminal sends for a key that types no text (arrows, Enter, Escape, Backspace, Ctrl-C,
/// Ctrl-L); "" for the others, whose text arrives as text input.
std::string_view terminalBytesOf(SDL_Keycode key, Uint16 modifiers);

} // namespace hzn::host
