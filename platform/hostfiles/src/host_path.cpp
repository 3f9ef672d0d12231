// Component-wise opening of user-given host paths.
#include "hostfiles/host_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace hzn::hostfiles {

namespace {

// Shared by the whole process. It guards no other data, so relaxed order is enough: a thread that
// still sees true after ENOSYS merely makes one more failing call.
std::atomic<bool> g_oneCall{true};

// The components of `path` between its "/" separators, less the empty ones and ".": "/a//./b/" gives "a",
// "b". ".." is kept, for the kernel to resolve as the walk reaches it.
std::vector<std::string> walkedComponents(std::string_view path) {
    std::vector<std::string> comps;
    size_t pos = 0;
    // After a trailing slash pos equals the size, and the empty component found there is dropped;
    // the step past the end then stops the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        const std::string_view comp = path.substr(pos, slash - pos);
        if (!comp.empty() && comp != ".") {
            comps.emplace_back(comp);
        }
        pos = slash + 1;
    }
    return comps;
}

} // namespace

int openBeneath(int dir, const char* path, int flags, mode_t mode) {
    if (!g_oneCall.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = std::uint64_t(unsigned(flags));
    // openat2 refuses a nonzero mode with EINVAL when no file is to be created, where open would
    // ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd = int(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        g_oneCall.store(false, std::memory_order_relaxed);
    }
    return fd;
}

void setOneCallOpen(bool on) {
    g_oneCall.store(on, std::memory_order_relaxed);
}

bool openHostPath(const std::string& path, int flags, bool createDirs, UniqueFd& out, std::string& err) {
    auto fail = [&](const std::string& what) {
        err = path + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    if (path.empty()) {
        err = "empty path";
        return false;
    }
    const std::vector<std::string> comps = walkedComponents(path);
    // O_PATH gives a handle only to walk from, so a directory that may be searched but not read
    // still works.
    UniqueFd cur(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) {
        return fail("cannot open the starting directory");
    }
    for (size_t i = 0; i < comps.size(); i++) {
        const bool last = i + 1 == comps.size();
        // An existing name is accepted whatever it is; if it is no directory, O_DIRECTORY makes
        // the openat below fail for all but the last component, where `flags` decide.
        if (createDirs && ::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("cannot create directory \"" + comps[i] + "\"");
        }
        const int f = last ? flags : O_PATH | O_DIRECTORY;
        UniqueFd next(::openat(cur.get(), comps[i].c_str(), f | O_CLOEXEC));
        if (!next.valid()) {
            return fail(last ? "cannot open" : "cannot open directory \"" + comps[i] + "\"");
        }
        cur = std::move(next);
    }
    // Paths such as "/" or "./" leave no components. The starting handle was opened with O_PATH
    // and cannot be read from, so "." is opened again with the caller's flags.
    if (comps.empty()) {
        UniqueFd self(::openat(cur.get(), ".", flags | O_CLOEXEC));
        if (!self.valid()) {
            return fail("cannot open");
        }
        cur = std::move(self);
    }
    out = std::move(cur);
    return true;
}

bool openRegularFile(const std::string& path, UniqueFd& out, std::uint64_t& size, std::string& err) {
    UniqueFd fd;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below could turn it down.
    if (!openHostPath(path, O_RDONLY | O_NONBLOCK, false, fd, err)) {
        return false;
    }
    // Asked of the descriptor, not the path, so type and size belong to the file opened even if
    // the path is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = path + ": " + std::strerror(errno);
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

} // namespace hzn::hostfiles
