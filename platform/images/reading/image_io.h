// The host file calls of the image commands: every open, stat, read, write, sync, truncate, link, rename,
// unlink, close and kernel copy of an image, a part file, a DAT file or an output goes through here, and so
// does every start of a thread of theirs. Paths
// are opened one component at a time, so that paths longer than PATH_MAX work. A test can make any one
// call fail (setFaultHook) to prove what the commands make of it.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <span>
#include <string>

#include <cstdint>
#include "hostfiles/unique_fd.h"

namespace cardimages::io {

using hzn::hostfiles::UniqueFd;

/// The kinds of calls. `TmpFile` is the creation of an unnamed file (O_TMPFILE), kept apart from `Open` so
/// that a test can take it away as a file system without it would; `Copy` is a copy in the kernel
/// (copy_file_range); `Thread` the start of a thread.
enum class Call {
    Open,
    TmpFile,
    Stat,
    Read,
    Write,
    Sync,
    Truncate,
    Link,
    Rename,
    Unlink,
    Close,
    Copy,
    Thread
};
inline constexpr Call kCalls[] = {Call::Open,  Call::TmpFile,  Call::Stat,  Call::Read,   Call::Write,
                                  Call::Sync,  Call::Truncate, Call::Link,  Call::Rename, Call::Unlink,
                                  Call::Close, Call::Copy,     Call::Thread};
const char* callName(Call c);

/// Test seam: when set, it runs before every call with the call's kind, and a nonzero result makes the call
/// fail with that errno value without being made. Nothing else sets it.
using FaultHook = std::function<int(Call)>;
void setFaultHook(FaultHook hook);

/// A path's directory, opened one component at a time from "/" or the current directory (links in the
/// path are followed), and its last component.
struct Place {
    UniqueFd dir;
    std::string name;
};

/// Opens the directory of `path` with `dirFlags` (O_PATH to open and look up names in it, O_RDONLY to sync
/// it as well). False and a message when it cannot be opened.
bool openPlace(const std::string& path, int dirFlags, Place& out, std::string& err);

/// Opens the regular file `path` for reading; `size` receives its size. False and a message ("PATH: cannot
/// open: ...", "PATH: not a regular file") otherwise.
bool openRegularFile(const std::string& path, UniqueFd& out, std::uint64_t& size, std::string& err);

// The calls themselves: each returns 0, or the errno value of its failure.

/// openat(dir, name, flags | O_CLOEXEC, mode); O_TMPFILE in `flags` counts as Call::TmpFile.
int openAt(int dir, const std::string& name, int flags, UniqueFd& out, mode_t mode = 0);
/// fstatat(dir, name), following a link in the last component unless `followLink` is false; stat(fd) is
/// fstat.
int statAt(int dir, const std::string& name, struct stat& st, bool followLink = true);
int stat(int fd, struct stat& st);
/// Reads dst.size() bytes at `off`, fewer only where the file ends; `got` is the count.
int read(int fd, std::uint64_t off, std::span<std::uint8_t> dst, std::uint64_t& got);
/// Writes all of `src` at `off` (ENOSPC when the file system takes no more).
int write(int fd, std::uint64_t off, std::span<const std::uint8_t> src);
int sync(int fd);
int truncate(int fd, std::uint64_t size);
/// linkat(fromDir, from, toDir, to, flags): never replaces an existing `to`.
int link(int fromDir, const std::string& from, int toDir, const std::string& to, int flags);
/// Renames `from` to `to` in `dir` only when `to` does not exist (EINVAL where the file system cannot
/// promise that).
int renameNoReplace(int dir, const std::string& from, const std::string& to);
/// Renames `from` to `to` in `dir`, replacing what `to` names (a file; never through a link).
int renameOver(int dir, const std::string& from, const std::string& to);
int unlinkAt(int dir, const std::string& name);
/// mkdirat(dir, name, mode); counts as Call::Open.
int makeDir(int dir, const std::string& name, mode_t mode = 0755);
/// Copies up to `len` bytes from `from` at `fromOff` to `to` at `toOff` in the kernel (copy_file_range);
/// `copied` is the count (0 where `from` ends).
int copyRange(int from, std::uint64_t fromOff, int to, std::uint64_t toOff, std::uint64_t len,
              std::uint64_t& copied);
/// Starts writing `len` bytes of `fd` from `off` to the disk without waiting (sync_file_range), so that a
/// sync later has little left to wait for. A hint: it never fails, and no fault is injected.
void startWriteback(int fd, std::uint64_t off, std::uint64_t len);
/// Closes `fd` (it is closed whatever the result).
int close(UniqueFd& fd);

/// Starts `body` on a thread of its own, held by `out`; the errno value when the system gives no thread
/// (EAGAIN, most often), and then `out` is left as it was.
int startThread(std::function<void()> body, std::jthread& out);

} // namespace cardimages::io
