/*
 * Composes terminal output as strings and leaves the writing to the caller. full() and update()
 * both go through render(), which compares the new screen with the copy kept from the previous
 * call, so returned strings must reach the terminal complete and in order, or that copy no longer
 * matches it. The legend and too-small helpers keep no state; after the notice has cleared the
 * terminal, the next picture has to come from full().
 */
#include "host/terminal_frame.h"

#include "host/screen_output.h"

#include <algorithm>

namespace hzn::host {

namespace {

constexpr const char* kBeginSync = "\x1b[?2026h";
constexpr const char* kEndSync = "\x1b[?2026l";

// Takes zero-based positions, while the terminal counts from one: row 0, column 0 gives "1;1".
void moveTo(std::string& out, int row, int column) {
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// The SGR that sets exactly these attributes, from whatever was set before.
void setAttrs(std::string& out, const os::CellAttrs& attrs) {
    const std::string p = sgrParams(attrs);
    out += p.empty() ? "\x1b[0m" : "\x1b[0;" + p + "m";
}

} // namespace

std::string FrameRenderer::full(const os::Screen& screen, const std::string& legend) {
    return render(screen, legend, true);
}

std::string FrameRenderer::update(const os::Screen& screen, const std::string& legend) {
    // Before the first render shown_ matches nothing on the terminal, so everything is drawn.
    return render(screen, legend, !valid_);
}

std::string FrameRenderer::render(const os::Screen& screen, const std::string& legend, bool everything) {
    std::string out;
    if (everything) {
        out += "\x1b[0m\x1b[2J";
    }
    bool attrsKnown = false;
    os::CellAttrs current;
    for (int row = 0; row < os::kRows; ++row) {
        const auto& now = screen[row];
        const auto& before = shown_[row];
        int first = 0, last = os::kColumns - 1;
        if (!everything) {
            // One run per row: if only columns 3 and 7 differ, columns 3 to 7 are all sent after a
            // single cursor move.
            while (first < os::kColumns && now[first] == before[first]) {
                ++first;
            }
            if (first == os::kColumns) {
                continue;
            }
            // Needs no bound, as the differing cell at `first` stops it.
            while (now[last] == before[last]) {
                --last;
            }
        }
        moveTo(out, row, first);
        for (int col = first; col <= last; ++col) {
            const os::Cell& cell = now[col];
            if (!attrsKnown || !(cell.attrs == current)) {
                setAttrs(out, cell.attrs);
                current = cell.attrs;
                attrsKnown = true;
            }
            out += cell.ch;
        }
    }
    // Legends should keep one width, since an update overwrites this row without erasing it.
    if (everything || legend != shownLegend_) {
        moveTo(out, os::kRows, 0);
        out += "\x1b[0;7m" + legend + "\x1b[0m";
        attrsKnown = false;
    }
    if (attrsKnown) {
        out += "\x1b[0m";
    }
    shown_ = screen;
    shownLegend_ = legend;
    valid_ = true;
    if (out.empty()) {
        return out;
    }
    return kBeginSync + out + kEndSync;
}

std::string legendRow(std::string_view keys, std::string_view status, int width) {
    const size_t w = size_t(std::max(width, 0));
    std::string row(w, ' ');
    // Status has priority: with width 10 and a 4-character status, keys are cut to 5.
    const std::string_view st = status.substr(0, w);
    size_t keysRoom = w - st.size();
    if (!st.empty() && keysRoom > 0) {
        --keysRoom; // a blank between the two
    }
    const std::string_view k = keys.substr(0, keysRoom);
    row.replace(0, k.size(), k);
    row.replace(w - st.size(), st.size(), st);
    return row;
}

std::string tooSmallMessage(int columns, int rows) {
    const std::string lines[] = {
        "The terminal is too small for carddump.",
        "It needs " + std::to_string(os::kColumns) + "x" + std::to_string(os::kRows + 1) + ", it has " +
            std::to_string(columns) + "x" + std::to_string(rows) + ".",
        "Please enlarge it.",
        "Ctrl-C quits.",
    };
    std::string out = "\x1b[0m\x1b[2J";
    int row = 0;
    for (const std::string& line : lines) {
        if (row >= rows) {
            break;
        }
        moveTo(out, row++, 0);
        // The last column stays free, so no line wraps.
        out += line.substr(0, size_t(std::max(columns - 1, 0)));
    }
    return kBeginSync + out + kEndSync;
}

} // namespace hzn::host
