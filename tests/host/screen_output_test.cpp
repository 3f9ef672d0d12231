// The final screen written as text, as text with SGR sequences and as an SVG picture.
#include <gtest/gtest.h>

#include <string>

#include "host/screen_output.h"
#include "support/screen.h"

namespace hzn::host {
namespace {

using testsupport::drawScreen;

// Draws small screens from escape sequences and compares the three renderings of the final screen:
// plain text, text with SGR codes and SVG. The first two are compared as whole strings, so rows
// without text must be there as bare newlines, which this helper supplies. The SVG is checked for
// fragments.
std::string blankLines(int n) {
    return std::string(size_t(n), '\n');
}

// Attributes add up until a reset: the last row is faint and red, then faint, red and reversed.
// The plain blanks after "Row 1" are there to be trimmed.
const std::string kMenuStart =
    "\x1b[2J\x1b[36mGame Card dump tool\x1b[0m\n\x1b[32mGame Card is inserted\n\x1b[0m\n"
    "\x1b[7mRow 0 100%\x1b[0m\nRow 1   \n\x1b[2m\x1b[31mfaint red\x1b[7m both";

TEST(ScreenOutput, TextIsFortyFiveTrimmedLines) {
    const std::string text = screenText(drawScreen(kMenuStart));
    EXPECT_EQ(text, "Game Card dump tool\nGame Card is inserted\n\nRow 0 100%\nRow 1\nfaint red both\n" +
                        blankLines(os::kRows - 6));
    EXPECT_EQ(screenText(os::Screen{}), blankLines(os::kRows));
}

TEST(ScreenOutput, AnsiWritesEachAttributeRunWithItsSgr) {
    const std::string ansi = screenAnsi(drawScreen(kMenuStart));
    // The codes are closed within each row, even where the input resets on the next one. Combined
    // attributes share one sequence, as in 2;7;31 for faint, reverse and red.
    EXPECT_EQ(ansi, "\x1b[36mGame Card dump tool\x1b[0m\n"
                    "\x1b[32mGame Card is inserted\x1b[0m\n"
                    "\n"
                    "\x1b[7mRow 0 100%\x1b[0m\n"
                    "Row 1\n"
                    "\x1b[2;31mfaint red\x1b[0m\x1b[2;7;31m both\x1b[0m\n" +
                        blankLines(os::kRows - 6));
}

TEST(ScreenOutput, AnsiKeepsTrailingReverseVideoBlanks) {
    // Reversed blanks show as a coloured bar, so they are content; the two plain blanks after the
    // reset are dropped.
    const std::string ansi = screenAnsi(drawScreen("ab\x1b[7m  \x1b[0m  "));
    EXPECT_EQ(ansi.substr(0, ansi.find('\n')), "ab\x1b[7m  \x1b[0m");
}

TEST(ScreenOutput, SvgShowsTextColoursAndReverseVideo) {
    const std::string svg = screenSvg(drawScreen("\x1b[36mA<&>\x1b[0m\n\x1b[7mSel\x1b[0m\n\x1b[2mdim"));
    // Searching backwards from position 0 can match at the start alone, so this is a "starts with"
    // check.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("fill=\"#000000\"/>"), std::string::npos) << "black background";
    EXPECT_NE(svg.find(">A&lt;&amp;&gt;</text>"), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#40d0d0\">A&lt;"), std::string::npos) << "cyan text";
    EXPECT_NE(svg.find("fill=\"#000000\">Sel</text>"), std::string::npos) << "reverse: black on colour";
    EXPECT_NE(svg.find("fill-opacity=\"0.55\">dim</text>"), std::string::npos) << "faint";
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

} // namespace
} // namespace hzn::host
