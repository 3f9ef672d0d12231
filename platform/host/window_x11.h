// What the window needs to know about its X display that SDL does not say.
#pragma once

struct SDL_Window;

namespace hzn::host {

/// False when `window` is on an X display without direct rendering (a virtual or a remote X server):
/// OpenGL there is a software rasteriser or goes over the wire. True on other displays and other systems.
bool rendersDirectly(SDL_Window* window);

/// True when an EWMH window manager runs on `window`'s X display and makes windows fullscreen on request.
/// Always true on other systems, whose compositor does.
bool windowManagerDoesFullscreen(SDL_Window* window);

} // namespace hzn::host
