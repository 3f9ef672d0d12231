// The host program's card image commands: `carddump info`, `carddump check`, `carddump trim`.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace cardimages {

/// An image command as the documentation shows it.
struct ImageCommandDoc {
    std::string_view name;    ///< "info"
    std::string_view usage;   ///< what follows "carddump " in its usage line
    std::string_view summary; ///< what it does and its exit statuses, as its --help says it
    std::vector<cli::OptionDoc> options;
};

/// The image commands, in the order --help lists them.
std::vector<ImageCommandDoc> imageCommandDocs();

/// What every image command's --help says of IMAGE.
std::string_view imageNote();

/// When `args` (the arguments after the program name) begin with an image command, runs it and returns
/// its exit status; otherwise returns nothing and the console runs as usual.
std::optional<int> runImageCommand(std::span<const std::string> args);

} // namespace cardimages
