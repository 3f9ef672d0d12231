// The exit statuses of the image commands, the same for every one of them.
#pragma once

namespace cardimages::exit_status {

/// Done, and every check passed.
inline constexpr int kPassed = 0;
/// A check failed: the image was read, and it is not what it should be (or was refused for it).
inline constexpr int kCheckFailed = 1;
/// Something could not be read or written.
inline constexpr int kCannotReadOrWrite = 2;
/// The command line is wrong: the same status as a file that cannot be used.
inline constexpr int kBadArguments = kCannotReadOrWrite;

/// The status of a run that signal `sig` ended.
constexpr int signalled(int sig) {
    return 128 + sig;
}

} // namespace cardimages::exit_status
