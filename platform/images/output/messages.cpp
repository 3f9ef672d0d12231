/*
 * Both builders pass just the given text through cli::printable, then put the fixed prefix and the
 * line end around the result.
 */
#include "images/output/messages.h"

#include "cli/quote.h"

namespace cardimages {

namespace {
constexpr std::string_view kPrefix = "carddump: ";
} // namespace

std::string messageLine(std::string_view text) {
    return std::string(kPrefix) + cli::printable(text) + "\n";
}

std::string warningLine(std::string_view text) {
    return std::string(kPrefix) + "warning: " + cli::printable(text) + "\n";
}

} // namespace cardimages
