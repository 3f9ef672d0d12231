// The text console's interpreter: controls, wrapping, scrolling, attributes and when it presents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hzn/internal/text_console.h"
#include "support/cases.h"
#include "os/display.h"

namespace hzn::api {
namespace {

// Gives a row without its trailing blanks. On a blank row npos + 1 wraps to 0, so the result is
// empty and compares equal to the "" expected for unused rows. Leading and inner blanks stay, as
// in "   g".
std::string rowText(const TextConsole& c, int row) {
    std::string s;
    for (const Cell& cell : c.cells()[row]) {
        s += cell.ch;
    }
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// One input written to a fresh console, with the text and cursor position it must leave behind.
struct TextCase {
    const char* name;
    std::string input;
    std::vector<std::string> rows; // the first rows; every later one must be blank
    int cursorRow, cursorColumn;
};

using testsupport::PrintTo;

class ConsoleText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConsoleText, DrawsWhatTheControlsSay) {
    const TextCase& tc = GetParam();
    TextConsole c;
    c.write(tc.input);
    // Goes over the whole screen, not just the rows listed, so that output landing on a wrong row
    // fails the case too.
    for (int r = 0; r < kRows; ++r) {
        EXPECT_EQ(rowText(c, r), r < int(tc.rows.size()) ? tc.rows[r] : "") << "row " << r;
    }
    EXPECT_EQ(c.cursorRow(), tc.cursorRow);
    EXPECT_EQ(c.cursorColumn(), tc.cursorColumn);
}

// Exactly one full row. After it the cursor still reports column 79 and the wrap is only pending:
// the next printable character moves to the new row, while a line feed, carriage return or
// backspace cancels the wrap.
const std::string k80(80, 'a');

// Some literals are split because a hex escape takes in every hex digit after it: "\x1bc" would be
// one escape, not ESC and c. In backspace_back_over_a_wrap the cursor stands at row 1, column 2;
// two backspaces reach column 0 and the third climbs to row 0, column 79. In
// percentage_at_right_edge the first of four backspaces only undoes the pending wrap and lands on
// column 79, so the fourth reaches column 76, where the digits begin.
INSTANTIATE_TEST_SUITE_P(
    Controls, ConsoleText,
    ::testing::Values(
        TextCase{"plain", "abc", {"abc"}, 0, 3},
        TextCase{"line_feed_goes_to_column_0", "ab\ncd", {"ab", "cd"}, 1, 2},
        TextCase{"carriage_return", "abc\rX", {"Xbc"}, 0, 1},
        TextCase{"backspace", "abc\b\bX", {"aXc"}, 0, 2},
        TextCase{"backspace_stops_at_column_0", "\b\bX", {"X"}, 0, 1},
        TextCase{"erase_line_keeps_cursor", "abc\ndef\x1b[2Kg", {"abc", "   g"}, 1, 4},
        TextCase{"erase_screen_homes_cursor", "abc\ndef\x1b[2Jg", {"g"}, 0, 1},
        TextCase{"progress_line_rewrite", "\x1b[2K\rDumping 10%\x1b[2K\rDumping 20%", {"Dumping 20%"}, 0, 11},
        TextCase{"other_csi_ignored", "a\x1b[1;2Hb\x1b[Jc\x1b[Kd\x1b[0Ke\x1b[1Jf", {"abcdef"}, 0, 6},
        TextCase{"private_csi_ignored", "a\x1b[?25lb\x1b[?1049hc", {"abc"}, 0, 3},
        TextCase{"csi_with_intermediate_ignored", "a\x1b[2 Jb\x1b[2$Kc", {"abc"}, 0, 3},
        TextCase{"escape_sequences_ignored",
                 "a\x1b"
                 "cb\x1b(Bc\x1b#8d\x1b"
                 "7e",
                 {"abcde"},
                 0,
                 5},
        TextCase{"osc_ended_by_bel",
                 "a\x1b]0;title\x07"
                 "b",
                 {"ab"},
                 0,
                 2},
        TextCase{"osc_ended_by_st", "a\x1b]0;ti\ntle\x1b\\b", {"ab"}, 0, 2},
        TextCase{"dcs_ignored", "a\x1bPq#0;1\x1b\\b", {"ab"}, 0, 2},
        TextCase{"can_aborts_sequence",
                 "a\x1b[3\x18"
                 "1mb",
                 {"a1mb"},
                 0,
                 4},
        TextCase{"other_c0_controls_ignored",
                 "a\x07\x01\x0b\x0c\x7f"
                 "b",
                 {"ab"},
                 0,
                 2},
        TextCase{"control_inside_sequence_runs", "a\x1b[3\n1mb", {"a", "b"}, 1, 1},
        TextCase{"non_ascii_shown_as_one_mark",
                 "a\xc3\xa9"
                 "b\xe2\x82\xac"
                 "c",
                 {"a?b?c"},
                 0,
                 5},
        TextCase{"overlong_parameters_ignored", "a\x1b[" + std::string(200, '1') + "mb", {"ab"}, 0, 2},
        TextCase{"wrap_at_80", k80 + "b", {k80, "b"}, 1, 1},
        TextCase{"exact_line_then_lf_leaves_no_blank", k80 + "\nb", {k80, "b"}, 1, 1},
        TextCase{"pending_wrap_cleared_by_cr", k80 + "\rb", {"b" + k80.substr(1)}, 0, 1},
        TextCase{"backspace_from_pending_wrap_is_last_column", k80 + "\bX", {k80.substr(0, 79) + "X"}, 0, 79},
        TextCase{"backspace_back_over_a_wrap", k80 + "bc\b\b\bX", {k80.substr(0, 79) + "X", "bc"}, 0, 79},
        TextCase{"backspace_does_not_climb_after_lf", "ab\n\bX", {"ab", "X"}, 1, 1},
        // The file copy's percentage, its closing bracket in the last column, then rewritten in place.
        TextCase{"percentage_at_right_edge",
                 std::string(74, 'c') + " [00%]" + "\b\b\b\b42%]",
                 {std::string(74, 'c') + " [42%]"},
                 0,
                 79},
        // The copy's "Done!" backs over the bracket, which a wrap put on the line above.
        TextCase{"copy_done_across_a_wrap",
                 std::string(78, 'c') + " [00%]" + "\b\b\b\b\bDone!",
                 {std::string(78, 'c') + " D", "one!"},
                 1,
                 4}),
    testsupport::caseName);

TEST(Console, ParserStateCarriesAcrossWrites) {
    // The same text goes to one console in a single write and to the other one character at a
    // time, so every sequence is cut at every possible place. The parser has to keep its state
    // between writes for the screens to match.
    TextConsole whole, split;
    const std::string text = "x\x1b[36my\x1b]0;t\x07z\x1b[2Kw";
    whole.write(text);
    for (char ch : text) {
        split.write(std::string_view(&ch, 1));
    }
    EXPECT_EQ(whole.cells(), split.cells());
    // Equal screens could be equally wrong, so one cell is checked by value. x, y and z take
    // columns 0 to 2, the erase keeps both cursor and colour, and w lands in column 3 in cyan.
    EXPECT_EQ(split.cells()[0][3].attrs.fg, Colour::Cyan);
}

TEST(Console, ScrollsAtTheLastLine) {
    TextConsole c;
    // Writes kRows + 1 lines, L0 to L45, with no line feed after the last. The screen therefore
    // scrolls exactly once and loses only L0.
    for (int i = 0; i <= kRows; ++i) {
        c.write("L" + std::to_string(i) + (i < kRows ? "\n" : ""));
    }
    EXPECT_EQ(rowText(c, 0), "L1");
    EXPECT_EQ(rowText(c, kRows - 1), "L45");
    EXPECT_EQ(c.cursorRow(), kRows - 1);
    // A wrap on the last line scrolls too.
    c.write(std::string(80, 'w') + "z");
    // The cursor stood after "L45", so 77 of the 80 w fill that row and the remaining three go
    // with z to the next. That wrap scrolls once more and drops L1.
    EXPECT_EQ(rowText(c, 0), "L2");
    EXPECT_EQ(rowText(c, kRows - 2), "L45" + std::string(77, 'w'));
    EXPECT_EQ(rowText(c, kRows - 1), "wwwz");
}

TEST(Console, BackspaceOverAWrapThatScrolledAway) {
    TextConsole c;
    // kRows - 1 line feeds bring the cursor to the last row without scrolling.
    for (int i = 0; i < kRows - 1; ++i) {
        c.write("\n");
    }
    c.write(std::string(81, 'q')); // the wrap scrolls: the continued line is now the one above
    // The first backspace goes from column 1 to 0 and the second climbs to column 79 of the row
    // above. The note that a row continues from the one before must therefore scroll along with
    // the text.
    c.write("\b\bX");
    EXPECT_EQ(rowText(c, kRows - 2), std::string(79, 'q') + "X");
}

// An SGR string and the attributes that a character written after it must carry.
struct AttrCase {
    const char* name;
    std::string sgr;
    CellAttrs expected;
};

class ConsoleAttrs : public ::testing::TestWithParam<AttrCase> {};

// The attributes are compared field by field, and the colour as an int, so that a failure names
// the field and prints a readable value.
TEST_P(ConsoleAttrs, SgrSetsTheCellsWritten) {
    TextConsole c;
    c.write(GetParam().sgr + "X");
    EXPECT_EQ(c.cells()[0][0].ch, 'X');
    const CellAttrs got = c.cells()[0][0].attrs;
    const CellAttrs want = GetParam().expected;
    EXPECT_EQ(int(got.fg), int(want.fg));
    EXPECT_EQ(got.faint, want.faint);
    EXPECT_EQ(got.reverse, want.reverse);
}

// Parameters apply from left to right, which is why a reset in the middle of a list keeps only
// what follows it. In extended_colour_arguments_skipped, 38 takes 5;31 with it and 48 takes
// 2;7;2;36. Read one by one, those numbers would set red, reverse, faint and cyan. In
// survive_erase_screen the erase also homes the cursor, so X still lands in the cell the test
// reads.
INSTANTIATE_TEST_SUITE_P(
    Sgr, ConsoleAttrs,
    ::testing::Values(AttrCase{"faint", "\x1b[2m", {Colour::Default, true, false}},
                      AttrCase{"reverse", "\x1b[7m", {Colour::Default, false, true}},
                      AttrCase{"red", "\x1b[31m", {Colour::Red, false, false}},
                      AttrCase{"green", "\x1b[32m", {Colour::Green, false, false}},
                      AttrCase{"cyan", "\x1b[36m", {Colour::Cyan, false, false}},
                      AttrCase{"several_params", "\x1b[2;7;36m", {Colour::Cyan, true, true}},
                      AttrCase{"accumulate", "\x1b[2m\x1b[32m", {Colour::Green, true, false}},
                      AttrCase{"last_colour_wins", "\x1b[31;32m", {Colour::Green, false, false}},
                      AttrCase{"reset", "\x1b[2;7;31m\x1b[0m", {}},
                      AttrCase{"empty_is_reset", "\x1b[7;36m\x1b[m", {}},
                      AttrCase{"reset_inside_list", "\x1b[7;0;31m", {Colour::Red, false, false}},
                      AttrCase{"unknown_ignored", "\x1b[1;4;33;44;5m", {}},
                      AttrCase{"unknown_beside_known", "\x1b[1;7m", {Colour::Default, false, true}},
                      AttrCase{"extended_colour_arguments_skipped", "\x1b[38;5;31;48;2;7;2;36m", {}},
                      AttrCase{"colon_form_ignored", "\x1b[38:5:31m", {}},
                      AttrCase{"survive_erase_screen", "\x1b[31m\x1b[2J", {Colour::Red, false, false}}),
    testsupport::caseName);

TEST(Console, ErasedCellsAreBlankWithDefaultAttributes) {
    TextConsole c;
    // Reverse is still switched on when the erase runs. The erased cells must equal a default Cell
    // and not take on the current attributes.
    c.write("\x1b[7mabc\ndef\x1b[2K");
    EXPECT_EQ(c.cells()[1][0], Cell{});
    c.write("\x1b[2J");
    EXPECT_EQ(c.cells()[0][0], Cell{});
}

// An input for a single write, and how often that write may call onAutoPresent.
struct PresentCase {
    const char* name;
    std::string input;
    int presents;
};

class ConsolePresents : public ::testing::TestWithParam<PresentCase> {};

TEST_P(ConsolePresents, AtEachLineBreakCarriageReturnAndErase) {
    TextConsole c;
    int presents = 0;
    c.onAutoPresent = [&] { ++presents; };
    c.write(GetParam().input);
    EXPECT_EQ(presents, GetParam().presents);
}

// The count is per write, not per control: menu_header_in_one_write has an erase and three line
// feeds but presents once. A wrap, a backspace, colours and the partial erase forms do not
// present, nor does a line feed swallowed by an ignored string.
INSTANTIATE_TEST_SUITE_P(
    Counts, ConsolePresents,
    ::testing::Values(PresentCase{"line_with_lf", "one line\n", 1}, PresentCase{"text_alone", "abc", 0},
                      PresentCase{"erase_screen", "\x1b[2J", 1}, PresentCase{"erase_line", "\x1b[2K", 1},
                      PresentCase{"carriage_return", "a\rb", 1}, PresentCase{"backspace", "a\bb", 0},
                      PresentCase{"wrap_is_no_line_break", std::string(100, 'x'), 0},
                      PresentCase{"other_erase_forms", "\x1b[1K\x1b[0J\x1b[K\x1b[J", 0},
                      PresentCase{"sgr", "\x1b[36mx\x1b[0m", 0},
                      PresentCase{"menu_header_in_one_write",
                                  "\x1b[2J\x1b[36mGame Card dump tool\x1b[0m\n\x1b[31mNo\n\x1b[0m\n", 1},
                      PresentCase{"progress_line", "\x1b[2K\rDumping 5%", 1},
                      PresentCase{"lf_inside_ignored_string", "\x1b]0;a\nb\x07", 0}),
    testsupport::caseName);

TEST(Console, PresentsAfterApplyingTheControl) {
    TextConsole c;
    std::vector<std::pair<int, std::string>> seen; // cursor row and row 0 at each presentation
    // The hook reads the console it is attached to, so it sees whatever state the write has
    // reached when it presents.
    c.onAutoPresent = [&] { seen.emplace_back(c.cursorRow(), rowText(c, 0)); };
    c.write("abc\n");
    c.write("\x1b[2J");
    c.write("old\x1b[2K\rnew");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<int, std::string>{1, "abc"}));
    EXPECT_EQ(seen[1], (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(seen[2], (std::pair<int, std::string>{0, "new"})); // once, with the whole write drawn
}

TEST(Console, ResetClearsEverythingAndIdlesTheParser) {
    TextConsole c;
    // Leaves three things behind for the reset: active attributes, a cursor on row 1 and a
    // sequence cut off after "3".
    c.write("\x1b[7;31mtext\nmore\x1b[3");
    c.reset();
    EXPECT_EQ(c.cells(), Screen{});
    EXPECT_EQ(c.cursorRow(), 0);
    EXPECT_EQ(c.cursorColumn(), 0);
    // Had the parser kept the unfinished sequence, "1m" would complete it as 31, which is red.
    // After the reset the same characters are plain text in default attributes.
    c.write("1mX");
    EXPECT_EQ(rowText(c, 0), "1mX");
    EXPECT_EQ(c.cells()[0][2].attrs, CellAttrs{});
}

} // namespace
} // namespace hzn::api

namespace hzn::os {
namespace {

TEST(Display, PresentsEachFrameItIsHanded) {
    Display d(VsyncMode::Instant);
    std::vector<char> shown;
    d.onPresent = [&](const Screen& s) { shown.push_back(s[0][0].ch); };
    Screen frame{};
    frame[0][0].ch = 'A';
    d.present(frame);
    frame[0][0].ch = 'B'; // the display keeps its own copy
    EXPECT_EQ(d.presented()[0][0].ch, 'A');
    d.waitForVsync();
    d.present(frame);
    EXPECT_EQ(d.presented()[0][0].ch, 'B');
    // Each present counts and calls the hook, in the order the frames were handed over.
    EXPECT_EQ(d.presentCount(), 2u);
    EXPECT_EQ(shown, (std::vector<char>{'A', 'B'}));
}

} // namespace
} // namespace hzn::os
