/*
 * Renders a screen as plain text, as text with ANSI escapes, or as an SVG picture. The ANSI and
 * SVG forms split each line into runs of equal attributes, so styling is written once per run
 * rather than once per cell. Plain text ignores attributes altogether.
 */
#include "host/screen_output.h"

#include <cstdio>

#include "host/palette.h"

namespace hzn::host {

namespace {

using os::Cell;
using os::CellAttrs;
using os::Colour;

// A blank that shows nothing: trailing ones are dropped.
bool invisible(const Cell& c) {
    // A reversed blank shows as a block of colour, so it counts as visible.
    return c.ch == ' ' && !c.attrs.reverse;
}

// Counts the cells up to the last visible one: "ab", two reversed blanks and then plain blanks
// give 4. A line with nothing to show gives 0, and so no runs.
int visibleLength(const std::array<Cell, os::kColumns>& line) {
    int n = os::kColumns;
    while (n > 0 && invisible(line[n - 1])) {
        --n;
    }
    return n;
}

// A colour's SGR parameter; null for the terminal's own.
const char* sgrOf(Colour c) {
    switch (c) {
    case Colour::Red:
        return "31";
    case Colour::Green:
        return "32";
    case Colour::Cyan:
        return "36";
    case Colour::Default:
        break;
    }
    return nullptr;
}

// A colour as an SVG fill.
std::string svgColour(Rgb c) {
    // Room for the hash, six hex digits and the terminating null.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

// Calls `f(begin, end, attrs)` for each run of cells with the same attributes in the visible part of a line.
template <class F> void forEachRun(const std::array<Cell, os::kColumns>& line, F f) {
    const int n = visibleLength(line);
    int i = 0;
    while (i < n) {
        const CellAttrs attrs = line[i].attrs;
        int j = i;
        // The first comparison is of cell i with itself, so j always ends past i and the outer
        // loop moves on.
        while (j < n && line[j].attrs == attrs) {
            ++j;
        }
        f(i, j, attrs);
        i = j;
    }
}

// These three are enough for text between tags; quotes would also need escaping inside an
// attribute value.
void appendXmlEscaped(std::string& out, char c) {
    switch (c) {
    case '&':
        out += "&amp;";
        break;
    case '<':
        out += "&lt;";
        break;
    case '>':
        out += "&gt;";
        break;
    default:
        out += c;
    }
}

// A coordinate for the picture, with at most one decimal.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string t = buf;
    // Whole numbers lose their decimal: 784.0 becomes 784, while 17.6 stays.
    if (t.ends_with(".0")) {
        t.resize(t.size() - 2);
    }
    return t;
}

} // namespace

// Joins the codes with semicolons: faint, reversed cyan gives "2;7;36". Default attributes give an
// empty string.
std::string sgrParams(const CellAttrs& attrs) {
    std::string p;
    auto add = [&p](const char* code) {
        if (!p.empty()) {
            p += ';';
        }
        p += code;
    };
    if (attrs.faint) {
        add("2");
    }
    if (attrs.reverse) {
        add("7");
    }
    if (const char* c = sgrOf(attrs.fg)) {
        add(c);
    }
    return p;
}

std::string screenText(const os::Screen& screen) {
    std::string out;
    for (const auto& line : screen) {
        int n = os::kColumns;
        // Reversed blanks are trimmed here too, since plain text cannot show them. Every row still
        // ends with a line break, so blank rows keep their place.
        while (n > 0 && line[n - 1].ch == ' ') {
            --n;
        }
        for (int i = 0; i < n; ++i) {
            out += line[i].ch;
        }
        out += '\n';
    }
    return out;
}

std::string screenAnsi(const os::Screen& screen) {
    std::string out;
    for (const auto& line : screen) {
        forEachRun(line, [&](int i, int j, const CellAttrs& attrs) {
            const bool plain = attrs == CellAttrs{};
            if (!plain) {
                out += "\x1b[" + sgrParams(attrs) + "m";
            }
            for (int k = i; k < j; ++k) {
                out += line[k].ch;
            }
            if (!plain) {
                // Resetting after each styled run lets the next one start from the terminal's
                // defaults, and keeps styling from spilling past the line break.
                out += "\x1b[0m";
            }
        });
        out += '\n';
    }
    return out;
}

std::string screenSvg(const os::Screen& screen) {
    constexpr double kCellWidth = 9.6, kLineHeight = 20, kMargin = 8;
    // With 80 columns this is 16 + 768 = 784; the height for 45 rows is 16 + 900 = 916.
    const std::string width = num(kMargin * 2 + kCellWidth * os::kColumns);
    char faintOpacity[16];
    std::snprintf(faintOpacity, sizeof faintOpacity, "%g", kFaintOpacity);
    const std::string height = num(kMargin * 2 + kLineHeight * os::kRows);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
           "\" viewBox=\"0 0 " + width + " " + height + "\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"" + svgColour(kBackground) + "\"/>\n";
    out += "<g font-family=\"DejaVu Sans Mono, Menlo, Consolas, monospace\" font-size=\"16\""
           " xml:space=\"preserve\">\n";
    for (int row = 0; row < os::kRows; ++row) {
        const auto& line = screen[row];
        const double top = kMargin + row * kLineHeight;
        forEachRun(line, [&](int i, int j, const CellAttrs& attrs) {
            const std::string x = num(kMargin + i * kCellWidth);
            const std::string runWidth = num((j - i) * kCellWidth);
            const std::string colour = svgColour(colourOf(attrs.fg));
            // Opacity over the black background rectangle gives the faint shade that the pixel
            // pictures get by mixing the two colours.
            const std::string faint =
                attrs.faint ? " fill-opacity=\"" + std::string(faintOpacity) + "\"" : "";
            if (attrs.reverse) {
                // SVG paints in document order, so the block must come before the text that lies
                // on it.
                out += "<rect x=\"" + x + "\" y=\"" + num(top) + "\" width=\"" + runWidth + "\" height=\"" +
                       num(kLineHeight) + "\" fill=\"" + colour + "\"" + faint + "/>\n";
            }
            // A run of blanks needs no text element; if reversed, its rectangle has already drawn
            // it.
            bool blank = true;
            for (int k = i; k < j; ++k) {
                blank = blank && line[k].ch == ' ';
            }
            if (!blank) {
                // The y of SVG text is its baseline, set three quarters down the line: 23 for the
                // first row. The textLength attribute stretches or squeezes the run to its cells,
                // so columns line up whichever listed font is used.
                out += "<text x=\"" + x + "\" y=\"" + num(top + kLineHeight * 0.75) + "\" textLength=\"" +
                       runWidth + "\" lengthAdjust=\"spacingAndGlyphs\" fill=\"" +
                       (attrs.reverse ? svgColour(kBackground) + "\"" : colour + "\"" + faint) + ">";
                for (int k = i; k < j; ++k) {
                    appendXmlEscaped(out, line[k].ch);
                }
                out += "</text>\n";
            }
        });
    }
    out += "</g>\n</svg>\n";
    return out;
}

} // namespace hzn::host
