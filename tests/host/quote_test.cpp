// Outside input quoted in messages: cut short, every unprintable byte escaped.
#include <gtest/gtest.h>

#include <string>

#include "cli/quote.h"
#include "support/cases.h"

namespace hzn::host {
namespace {

// Table-driven checks of three text helpers in cli, each with its own case struct, test body and
// list of inputs. A case's name labels the test, its text goes through the helper, and the result
// must match the expected value exactly. The first helper wraps the text in single quotes and cuts
// it; the second keeps the whole text and escapes what a terminal would act on; the third answers
// whether a control character is present. The cases share no state, so they can run in any order.
struct QuoteCase {
    const char* name;
    std::string text;
    // Counts bytes of the input, not characters of the result: a limit of 3 on NUL bytes still
    // prints three four-character escapes.
    size_t max;
    std::string quoted;
};

using testsupport::PrintTo;

class Quoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, IsShortAndPrintable) {
    EXPECT_EQ(cli::quoted(GetParam().text, GetParam().max), GetParam().quoted);
}

// The text with a NUL is built with an explicit length, since a plain literal would end at its
// first byte. A quote and a backslash inside the text become \x27 and \x5c, so the closing quote
// cannot be mistaken. Four bytes at a limit of 4 carry no note, six are cut to four and followed
// by their full size.
INSTANTIATE_TEST_SUITE_P(Texts, Quoted,
                         ::testing::Values(QuoteCase{"plain", "A+B", 40, "'A+B'"},
                                           QuoteCase{"empty", "", 40, "''"},
                                           QuoteCase{"controls", std::string("\0\x1b[2J\n\x7f", 7), 40,
                                                     "'\\x00\\x1b[2J\\x0a\\x7f'"},
                                           QuoteCase{"high_bytes", "\xc3\xa9", 40, "'\\xc3\\xa9'"},
                                           QuoteCase{"quote_and_backslash", "a'b\\c", 40, "'a\\x27b\\x5cc'"},
                                           QuoteCase{"exactly_the_limit", "abcd", 4, "'abcd'"},
                                           QuoteCase{"cut", "abcdef", 4, "'abcd'... (6 bytes)"},
                                           QuoteCase{"fifty_megabytes", std::string(50000000, '\0'), 3,
                                                     "'\\x00\\x00\\x00'... (50000000 bytes)"}),
                         testsupport::caseName);

struct PrintableCase {
    const char* name;
    std::string text, shown;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

// Text for a terminal: printable characters stay (UTF-8 included); controls of every kind and bytes that are
// not well-formed UTF-8 are escaped, one \xNN per byte; what comes out is printable already.
TEST_P(Printable, EscapesWhatATerminalActsOn) {
    EXPECT_EQ(cli::printable(GetParam().text), GetParam().shown);
    // A second pass must change nothing. That holds because a backslash is left as it is here,
    // while the quoting helper turns it into \x5c.
    EXPECT_EQ(cli::printable(GetParam().shown), GetParam().shown);
}

// Literals are split before "2J" because a hex escape takes in the digits that follow: \x9b2 would
// be read as one escape. Among the malformed inputs, c0 af is an overlong slash, ed a0 80 encodes
// the surrogate U+D800 and f4 90 80 80 encodes U+110000, one past the last code point. In "\xc3("
// just the lead byte is escaped and the bracket stays.
INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    ::testing::Values(
        PrintableCase{"plain", "secure/program.dat \"x\" 'y' \\", "secure/program.dat \"x\" 'y' \\"},
        PrintableCase{"utf8", "caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x8e\xae \xc2\xa0",
                      "caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x8e\xae \xc2\xa0"},
        PrintableCase{"c0", std::string("\0\x1b[2J\n\t\x07", 8), "\\x00\\x1b[2J\\x0a\\x09\\x07"},
        PrintableCase{"del", "a\x7f", "a\\x7f"},
        PrintableCase{"c1_in_utf8",
                      "\xc2\x80\xc2\x9b"
                      "2J\xc2\x9f",
                      "\\xc2\\x80\\xc2\\x9b2J\\xc2\\x9f"},
        PrintableCase{"c1_raw",
                      "\x80\x9b"
                      "2J\x9f",
                      "\\x80\\x9b2J\\x9f"},
        PrintableCase{"cut_sequence", "\xe2\x98 x \xf0\x9f\x8e", "\\xe2\\x98 x \\xf0\\x9f\\x8e"},
        PrintableCase{"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        PrintableCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        PrintableCase{"past_u10ffff", "\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
        PrintableCase{"lead_then_ascii", "\xc3(", "\\xc3("}),
    testsupport::caseName);

struct ControlCase {
    const char* name;
    std::string text;
    bool control;
};

class HoldsControl : public ::testing::TestWithParam<ControlCase> {};

// A name holding a control of any kind is no plain name: C0, DEL, C1 in UTF-8, or a byte 0x80-0x9F that is
// no part of well-formed UTF-8; such bytes inside a well-formed sequence are no control.
TEST_P(HoldsControl, FindsEveryKindOfControl) {
    EXPECT_EQ(cli::holdsControlCharacter(GetParam().text), GetParam().control);
}

// The bytes d9 9b hold 0x9b as a continuation byte, so they count as a letter's encoding and not
// as a control. In e9 9b the lead byte asks for two more bytes and gets one, so 0x9b stands alone
// and counts. A lone c2, ff or e9 is malformed but lies outside 0x80-0x9F.
INSTANTIATE_TEST_SUITE_P(
    Texts, HoldsControl,
    ::testing::Values(ControlCase{"plain", "program.dat", false},
                      ControlCase{"utf8", "caf\xc3\xa9 \xe2\x82\xac \xd9\x9b \xc2\xa0 \xf0\x9f\x8e\xae",
                                  false},
                      ControlCase{"not_utf8_but_no_control", "\xff\xe9t\xe9", false},
                      ControlCase{"c0", "a\x1b[2J", true}, ControlCase{"del", "del\x7f", true},
                      ControlCase{"c1_first", "\xc2\x80", true},
                      ControlCase{"c1_csi",
                                  "x\xc2\x9b"
                                  "2J",
                                  true},
                      ControlCase{"c1_last", "x\xc2\x9f", true},
                      ControlCase{"raw_csi",
                                  "x\x9b"
                                  "2J",
                                  true},
                      ControlCase{"raw_after_cut_sequence", "\xe9\x9b", true},
                      ControlCase{"lone_c2_at_end", "x\xc2", false}),
    testsupport::caseName);

} // namespace
} // namespace hzn::host
