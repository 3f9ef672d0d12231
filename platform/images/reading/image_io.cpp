/*
 * Wraps the Linux file calls so that a failure comes back as an errno value, with 0 for success.
 * Almost every wrapper first asks injected() whether the hook wants that kind of call to fail, and
 * then returns the hook's value in place of the real result. The path functions build on these:
 * openPlace splits a path and opens its directory, and openRegularFile opens, stats and checks the
 * name within it. The hook and its flag are shared by all threads of the process.
 */
#include "images/reading/image_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "hostfiles/host_io.h"
#include "hostfiles/host_path.h"

namespace cardimages::io {

namespace {

// Guards `hook` and is held while the hook runs, so a hook that calls one of the hooked wrappers
// or setFaultHook would deadlock.
std::mutex hookLock;
FaultHook hook;
// Mirrors whether `hook` is set, so that ordinary calls skip the mutex.
std::atomic<bool> hooked{false};

// The errno value the test seam has a call fail with, or 0.
int injected(Call c) {
    // Relaxed order is enough: the flag only decides whether to take the lock, and the hook itself
    // is read under it.
    if (!hooked.load(std::memory_order_relaxed)) {
        return 0;
    }
    const std::lock_guard lock(hookLock);
    // Tested again because the hook may have been cleared between the flag check and the lock;
    // calling an empty std::function throws.
    return hook ? hook(c) : 0;
}

// Wrap the system call directly in this: any other call in between could overwrite errno.
int result(int r) {
    return r < 0 ? errno : 0;
}

} // namespace

const char* callName(Call c) {
    switch (c) {
    case Call::Open:
        return "open";
    case Call::TmpFile:
        return "tmpfile";
    case Call::Stat:
        return "stat";
    case Call::Read:
        return "read";
    case Call::Write:
        return "write";
    case Call::Sync:
        return "sync";
    case Call::Truncate:
        return "truncate";
    case Call::Link:
        return "link";
    case Call::Rename:
        return "rename";
    case Call::Unlink:
        return "unlink";
    case Call::Close:
        return "close";
    case Call::Thread:
        return "thread";
    case Call::Copy:
        break;
    }
    return "copy";
}

void setFaultHook(FaultHook h) {
    const std::lock_guard lock(hookLock);
    hook = std::move(h);
    // An empty `h` clears the flag, which turns injection off again.
    hooked = bool(hook);
}

bool openPlace(const std::string& path, int dirFlags, Place& out, std::string& err) {
    if (path.empty()) {
        err = "empty path";
        return false;
    }
    // "a/b" gives "a" and "b", "b" gives "." and "b", and "/b" gives "/" and "b".
    const size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) { // "dir/": the directory itself
        parent = path;
        name = ".";
    }
    if (const int e = injected(Call::Open)) {
        err = parent + ": cannot open directory: " + std::strerror(e);
        return false;
    }
    UniqueFd dir;
    if (!hzn::hostfiles::openHostPath(parent, dirFlags | O_DIRECTORY, false, dir, err)) {
        return false;
    }
    // Assigned only on success, so a failed call leaves `out` as it was.
    out = {std::move(dir), std::move(name)};
    return true;
}

bool openRegularFile(const std::string& path, UniqueFd& out, std::uint64_t& size, std::string& err) {
    Place place;
    if (!openPlace(path, O_PATH, place, err)) {
        return false;
    }
    UniqueFd fd;
    struct stat st;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type can only be
    // checked afterwards.
    if (const int e = openAt(place.dir.get(), place.name, O_RDONLY | O_NONBLOCK, fd)) {
        err = path + ": cannot open: " + std::strerror(e);
        return false;
    }
    // Stats the open descriptor, not the name, so the file checked is the file later read even if
    // the name is replaced meanwhile.
    if (const int e = stat(fd.get(), st)) {
        err = path + ": " + std::strerror(e);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        return false;
    }
    size = std::uint64_t(st.st_size);
    out = std::move(fd);
    return true;
}

int openAt(int dir, const std::string& name, int flags, UniqueFd& out, mode_t mode) {
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain nonzero test
    // would count directory opens as TmpFile.
    if (const int e = injected((flags & O_TMPFILE) == O_TMPFILE ? Call::TmpFile : Call::Open)) {
        return e;
    }
    const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    out.reset(fd);
    return 0;
}

int statAt(int dir, const std::string& name, struct stat& st, bool followLink) {
    if (const int e = injected(Call::Stat)) {
        return e;
    }
    return result(::fstatat(dir, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW));
}

int stat(int fd, struct stat& st) {
    if (const int e = injected(Call::Stat)) {
        return e;
    }
    return result(::fstat(fd, &st));
}

int read(int fd, std::uint64_t off, std::span<std::uint8_t> dst, std::uint64_t& got) {
    // Cleared first, so that an injected failure reports no bytes.
    got = 0;
    if (const int e = injected(Call::Read)) {
        return e;
    }
    return hzn::hostfiles::hostRead(fd, off, dst, got);
}

int write(int fd, std::uint64_t off, std::span<const std::uint8_t> src) {
    if (const int e = injected(Call::Write)) {
        return e;
    }
    std::uint64_t written = 0;
    const int e = hzn::hostfiles::hostWrite(fd, off, {}, src, written);
    // A short count without an error becomes ENOSPC: 1000 of 4096 bytes written is a failure,
    // never a silent partial write.
    return e != 0 ? e : written == src.size() ? 0 : ENOSPC;
}

int sync(int fd) {
    if (const int e = injected(Call::Sync)) {
        return e;
    }
    return result(::fsync(fd));
}

int truncate(int fd, std::uint64_t size) {
    if (const int e = injected(Call::Truncate)) {
        return e;
    }
    int r;
    // A signal can interrupt the call before it takes effect, so EINTR repeats it.
    do {
        r = ::ftruncate(fd, off_t(size));
    } while (r < 0 && errno == EINTR);
    return result(r);
}

int link(int fromDir, const std::string& from, int toDir, const std::string& to, int flags) {
    if (const int e = injected(Call::Link)) {
        return e;
    }
    return result(::linkat(fromDir, from.c_str(), toDir, to.c_str(), flags));
}

int renameNoReplace(int dir, const std::string& from, const std::string& to) {
    if (const int e = injected(Call::Rename)) {
        return e;
    }
    const int r = ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE);
    // A kernel without renameat2 gives ENOSYS; it is folded into EINVAL, the answer for a file
    // system lacking the flag, so callers test one value.
    return r < 0 && errno == ENOSYS ? EINVAL : result(r);
}

int renameOver(int dir, const std::string& from, const std::string& to) {
    if (const int e = injected(Call::Rename)) {
        return e;
    }
    return result(::renameat(dir, from.c_str(), dir, to.c_str()));
}

int unlinkAt(int dir, const std::string& name) {
    if (const int e = injected(Call::Unlink)) {
        return e;
    }
    return result(::unlinkat(dir, name.c_str(), 0));
}

int makeDir(int dir, const std::string& name, mode_t mode) {
    if (const int e = injected(Call::Open)) {
        return e;
    }
    return result(::mkdirat(dir, name.c_str(), mode));
}

int copyRange(int from, std::uint64_t fromOff, int to, std::uint64_t toOff, std::uint64_t len,
              std::uint64_t& copied) {
    copied = 0;
    if (const int e = injected(Call::Copy)) {
        return e;
    }
    // The kernel advances these copies and leaves the file positions of both descriptors alone.
    auto in = loff_t(fromOff), out = loff_t(toOff);
    ssize_t n;
    do {
        n = ::copy_file_range(from, &in, to, &out, size_t(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    // May be less than `len`: after 300 of 1000 bytes the caller must go on with both offsets 300
    // further.
    copied = std::uint64_t(n);
    return 0;
}

void startWriteback(int fd, std::uint64_t off, std::uint64_t len) {
    ::sync_file_range(fd, loff_t(off), loff_t(len), SYNC_FILE_RANGE_WRITE);
}

int close(UniqueFd& fd) {
    // Ownership is given up before closing, so the descriptor cannot be closed a second time after
    // its number has been reused.
    const int raw = fd.release();
    // Even an injected failure closes the descriptor, which keeps the promise that it is closed
    // whatever the result.
    if (const int e = injected(Call::Close)) {
        ::close(raw);
        return e;
    }
    // Linux closes the descriptor even when close reports an error: never retry it.
    return result(::close(raw));
}

int startThread(std::function<void()> body, std::jthread& out) {
    if (const int e = injected(Call::Thread)) {
        return e;
    }
    try {
        // If `out` already holds a running thread, this assignment asks it to stop and joins it.
        out = std::jthread(std::move(body));
    } catch (const std::system_error& e) {
        // An error code of 0 would read as success, so EAGAIN stands in for it.
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

} // namespace cardimages::io
