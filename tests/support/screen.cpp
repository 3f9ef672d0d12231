/*
 * Turns a grid of console cells into text that tests can compare, and builds such grids from text.
 * screenText and selectedText both rest on screenLines and so share its trimming. In the other
 * direction, drawScreen leaves control sequences to the text console, while parseAnsiScreen
 * interprets a small set of attribute codes itself.
 */
#include "support/screen.h"

#include <cctype>
#include <sstream>

#include "hzn/internal/text_console.h"

namespace testsupport {

using hzn::os::Cell;
using hzn::os::Colour;
using hzn::os::Screen;

std::vector<std::string> screenLines(const Screen& screen) {
    std::vector<std::string> lines;
    for (const auto& row : screen) {
        std::string line;
        for (const Cell& cell : row) {
            line.push_back(cell.ch);
        }
        // On a blank row the search returns npos, and adding 1 wraps it to 0, so the whole line is
        // erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

std::string screenText(const Screen& screen) {
    std::vector<std::string> lines = screenLines(screen);
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

int selectedRow(const Screen& screen) {
    for (int r = 0; r < hzn::os::kRows; ++r) {
        // Blanks are skipped, so unreversed padding does not spoil a selected row. An empty row
        // leaves "all" true, and "any" is what rules it out.
        bool any = false, all = true;
        for (const Cell& c : screen[r]) {
            if (c.ch == ' ') {
                continue;
            }
            any = true;
            all = all && c.attrs.reverse;
        }
        if (any && all) {
            return r;
        }
    }
    return -1;
}

std::string selectedText(const Screen& screen) {
    const int row = selectedRow(screen);
    return row < 0 ? "" : screenLines(screen)[row];
}

Screen drawScreen(const std::string& text) {
    hzn::api::TextConsole c;
    c.write(text);
    return c.cells();
}

bool parseAnsiScreen(const std::string& ansi, Screen& out) {
    out = Screen{};
    hzn::os::CellAttrs attrs;
    int row = 0, column = 0;
    for (size_t i = 0; i < ansi.size(); ++i) {
        const char c = ansi[i];
        if (c == '\x1b' && i + 1 < ansi.size() && ansi[i + 1] == '[') {
            size_t j = i + 2;
            std::string params;
            while (j < ansi.size() && (std::isdigit(static_cast<unsigned char>(ansi[j])) || ansi[j] == ';')) {
                params += ansi[j++];
            }
            if (j < ansi.size() && ansi[j] == 'm') {
                std::istringstream ps(params);
                std::vector<int> codes;
                for (std::string p; std::getline(ps, p, ';');) {
                    // An empty parameter counts as 0, the reset: "2;;7" becomes 2, 0, 7, which
                    // sets faint, clears it again and leaves only reverse. A sequence without
                    // parameters gets its single 0 below.
                    codes.push_back(p.empty() ? 0 : std::stoi(p));
                }
                if (codes.empty()) {
                    codes.push_back(0);
                }
                for (int code : codes) {
                    if (code == 0) {
                        attrs = {};
                    } else if (code == 2) {
                        attrs.faint = true;
                    } else if (code == 22) {
                        attrs.faint = false;
                    } else if (code == 7) {
                        attrs.reverse = true;
                    } else if (code == 27) {
                        attrs.reverse = false;
                    } else if (code == 39) {
                        attrs.fg = Colour::Default;
                    } else if (code == 31) {
                        attrs.fg = Colour::Red;
                    } else if (code == 32) {
                        attrs.fg = Colour::Green;
                    } else if (code == 36) {
                        attrs.fg = Colour::Cyan;
                    } else {
                        return false; // nothing the program writes
                    }
                }
            }
            // j stands on the sequence's final character and the loop's increment steps past it. A
            // sequence that ends in something other than "m" is skipped without effect.
            i = j;
            continue;
        }
        if (c == '\n') {
            // Only the position changes here; the attributes carry over to the next line until a
            // code changes them.
            ++row;
            column = 0;
            continue;
        }
        // The bounds are tested only when a character is to be stored, so a line break after the
        // last row or after a full row is accepted.
        if (row >= hzn::os::kRows || column >= hzn::os::kColumns) {
            return false;
        }
        out[row][column++] = Cell{c, attrs};
    }
    return true;
}

} // namespace testsupport
