// The console's screen written out: as text, as text with SGR sequences, as an SVG picture.
#pragma once
#include <string>

#include "os/display.h"

namespace hzn::host {

/// 45 lines, each right-trimmed and ending in "\n".
std::string screenText(const os::Screen& screen);

/// 45 lines like screenText; each run of cells with other than the default attributes is written as its
/// SGR sequence (ESC [ params m, with 2 faint, 7 reverse, 31/32/36 the colour), the run's text and
/// ESC [ 0 m. Trailing blanks are trimmed unless shown in reverse video.
std::string screenAnsi(const os::Screen& screen);

/// The screen as an SVG picture: black background, monospace text in the console's colours, faint text
/// dimmed, reverse video as the colour behind black text.
std::string screenSvg(const os::Screen& screen);

/// The SGR parameters of a set of attributes ("" for the default), e.g. "2;7;32".
std::string sgrParams(const os::CellAttrs& attrs);

} // namespace hzn::host
