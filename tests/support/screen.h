// The console's screen as tests read it: its lines as text, the selected (reverse-video) row, and the
// screen the program writes with --screen-format ansi.
#pragma once
#include <string>
#include <vector>

#include "os/syscall.h"

namespace testsupport {

/// The text of each of the 45 rows, right-trimmed.
std::vector<std::string> screenLines(const hzn::os::Screen& screen);
/// The rows joined with line breaks, trailing empty rows dropped.
std::string screenText(const hzn::os::Screen& screen);

/// The row shown selected (a menu's or the browser's selected entry): it has characters, and every one of
/// them is in reverse video. -1 when no row is.
int selectedRow(const hzn::os::Screen& screen);
/// The text of the selected row, right-trimmed; "" when no row is selected.
std::string selectedText(const hzn::os::Screen& screen);

/// The screen the text console draws for `text` (its control sequences included) on a blank screen.
hzn::os::Screen drawScreen(const std::string& text);

/// Reads the screen the program writes with --screen-format ansi (45 lines; each run of attributes
/// begins with its SGR sequence). False when the text has more rows or columns than the screen, or an
/// attribute the program does not write.
bool parseAnsiScreen(const std::string& ansi, hzn::os::Screen& out);

} // namespace testsupport
