// The bytes the terminal front end writes: whole frames, and only what changed.
#include <gtest/gtest.h>

#include <string>

#include "host/terminal_frame.h"
#include "support/screen.h"

namespace hzn::host {
namespace {

using testsupport::drawScreen;

// The text between synchronized-output brackets, or "" when there are none.
std::string body(const std::string& frame) {
    const std::string begin = "\x1b[?2026h", end = "\x1b[?2026l";
    // The length is checked before the end marker is cut out, since a shorter frame would make the
    // unsigned subtraction wrap. An unbracketed frame gives "", which the comparisons in the tests
    // then reject.
    if (frame.rfind(begin, 0) != 0 || frame.size() < begin.size() + end.size() ||
        frame.substr(frame.size() - end.size()) != end) {
        return "";
    }
    return frame.substr(begin.size(), frame.size() - begin.size() - end.size());
}

TEST(Frame, FullFrameDrawsEveryRowAndTheLegend) {
    FrameRenderer r;
    const std::string legend = legendRow("keys", "card in", os::kColumns);
    const std::string out = body(r.full(drawScreen("\x1b[36mtitle"), legend));
    ASSERT_FALSE(out.empty());
    // The attributes are reset before clearing, because many terminals fill the cleared screen
    // with the current background colour.
    EXPECT_EQ(out.rfind("\x1b[0m\x1b[2J", 0), 0u);
    EXPECT_NE(out.find("\x1b[1;1H\x1b[0;36mtitle\x1b[0m "), std::string::npos);
    // Terminal rows count from 1: row 45 is the last of the screen and the legend takes row 46.
    EXPECT_NE(out.find("\x1b[45;1H"), std::string::npos);
    EXPECT_NE(out.find("\x1b[46;1H\x1b[0;7m" + legend + "\x1b[0m"), std::string::npos);
}

TEST(Frame, UpdateWritesOnlyTheChangedSpan) {
    FrameRenderer r;
    const std::string legend = legendRow("keys", "", os::kColumns);
    // The renderer remembers this frame, and each update is compared with the one drawn before it.
    // Without it there would be nothing to compare the first update with.
    r.full(drawScreen("Row 0\nRow 1\nRow 2"), legend);
    EXPECT_EQ(r.update(drawScreen("Row 0\nRow 1\nRow 2"), legend), "") << "nothing changed: nothing written";

    const std::string out = body(r.update(drawScreen("Row 0\nRaw 7\nRow 2"), legend));
    // "Row 1" against "Raw 7" differs in columns 2 and 5. The equal cells between them are written
    // again, which gives "aw 7" from column 2.
    EXPECT_EQ(out, "\x1b[2;2H\x1b[0maw 7\x1b[0m") << "from the first to the last changed cell of row 2";

    // Attributes change with the cells; the legend is redrawn only when it changed.
    const std::string sel = body(r.update(drawScreen("Row 0\nRaw 7\n\x1b[7mRow 2"), legend));
    // The letters are the same as before; the reverse attribute alone makes the row count as
    // changed.
    EXPECT_EQ(sel, "\x1b[3;1H\x1b[0;7mRow 2\x1b[0m");
    const std::string leg =
        body(r.update(drawScreen("Row 0\nRaw 7\n\x1b[7mRow 2"), legendRow("keys", "x", 80)));
    EXPECT_EQ(leg, "\x1b[46;1H\x1b[0;7m" + legendRow("keys", "x", 80) + "\x1b[0m");
}

TEST(Frame, LegendRowFitsTheWidth) {
    EXPECT_EQ(legendRow("keys", "status", 20), "keys" + std::string(10, ' ') + "status");
    // The status is kept whole and the keys give way: 10 columns less 2 for "st" and 1 for the
    // blank leave 7.
    EXPECT_EQ(legendRow(std::string(100, 'k'), "st", 10), "kkkkkkk st");
    EXPECT_EQ(legendRow("keys", "", 6), "keys  ");
}

TEST(Frame, TooSmallMessageFitsTheTerminal) {
    const std::string out = body(tooSmallMessage(30, 2));
    // The 46 rows are the 45 of the screen and one for the legend.
    EXPECT_NE(out.find("80x46"), std::string::npos) << "too small for the whole message? then cut";
    EXPECT_EQ(out.find("Please"), std::string::npos) << "only two rows";
    const std::string wide = body(tooSmallMessage(60, 10));
    EXPECT_NE(wide.find("It needs 80x46, it has 60x10."), std::string::npos);
    EXPECT_NE(wide.find("Please enlarge it."), std::string::npos);
}

} // namespace
} // namespace hzn::host
