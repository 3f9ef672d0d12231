// The manual page of carddump (section 1), written from the tables that drive the command lines.
#pragma once
#include <string>

namespace hzn::host {

/// The page in roff (man macros): the console's options, the fault forms, the terminal keys and the card
/// image commands with their options.
std::string manPage();

} // namespace hzn::host
