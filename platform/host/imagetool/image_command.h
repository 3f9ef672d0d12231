// The host program's card image commands: `carddump info`, `carddump check`, `carddump trim`.
#pragma once
#include <optional>
#include <span>
#include <string>

namespace hzn::host::imagetool {

/// When `args` (the arguments after the program name) begin with an image command, runs it and returns
/// its exit status; otherwise returns nothing and the console runs as usual.
std::optional<int> runImageCommand(std::span<const std::string> args);

} // namespace hzn::host::imagetool
