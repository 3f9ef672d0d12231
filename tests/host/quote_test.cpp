// Outside input quoted in messages: cut short, every unprintable byte escaped.
#include <gtest/gtest.h>

#include <string>

#include "host/quote.h"

namespace hzn::host {
namespace {

struct QuoteCase {
    const char* name;
    std::string text;
    size_t max;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

class Quoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, IsShortAndPrintable) {
    EXPECT_EQ(quoted(GetParam().text, GetParam().max), GetParam().quoted);
}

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
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace hzn::host
