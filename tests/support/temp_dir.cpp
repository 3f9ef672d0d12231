/*
 * Creates a uniquely named directory and, on destruction, empties it depth first through directory
 * descriptors before removing it.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

/// Removes everything inside the directory `fd` (closed on return), walking with openat so that no path
/// grows longer than one name.
void removeContents(int fd) {
    // On success the stream owns fd, and closedir closes it; on failure fd is still ours to close.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    // The names are collected first, because deleting entries during readdir makes it unspecified
    // which ones are still returned.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    for (const std::string& n : names) {
        struct stat st;
        // Links are not followed: a symbolic link to a directory is unlinked itself and its target
        // stays untouched.
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                removeContents(sub);
            }
            unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(d), n.c_str(), 0);
        }
    }
    closedir(d);
}

} // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/carddump-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mkdtemp writes the final name over the X characters in place, so the path is taken only
    // afterwards.
    path_ = tmpl;
}

TempDir::~TempDir() {
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        removeContents(fd);
    }
    rmdir(path_.c_str());
}

} // namespace testsupport
