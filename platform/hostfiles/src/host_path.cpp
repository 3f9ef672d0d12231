// Component-wise opening of user-given host paths.
#include "hostfiles/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hzn/path.h"

namespace hzn::hostfiles {

bool openHostPath(const std::string& path, int flags, bool createDirs, UniqueFd& out, std::string& err) {
    auto fail = [&](const std::string& what) {
        err = path + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    if (path.empty()) {
        err = "empty path";
        return false;
    }
    std::vector<std::string> comps;
    for (std::string_view comp : hzn::path::components(path)) {
        if (!comp.empty() && comp != ".") {
            comps.emplace_back(comp);
        }
    }
    UniqueFd cur(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) {
        return fail("cannot open the starting directory");
    }
    for (size_t i = 0; i < comps.size(); i++) {
        const bool last = i + 1 == comps.size();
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

bool openRegularFile(const std::string& path, UniqueFd& out, u64& size, std::string& err) {
    UniqueFd fd;
    if (!openHostPath(path, O_RDONLY | O_NONBLOCK, false, fd, err)) {
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        return false;
    }
    size = u64(st.st_size);
    out = std::move(fd);
    return true;
}

} // namespace hzn::hostfiles
