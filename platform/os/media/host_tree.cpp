// Host directory trees, walked component by component from a directory descriptor.
#include "os/media/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "hzn/path.h"
#include "os/media/aligned_writer.h"
#include "hostfiles/host_io.h"
#include "hostfiles/host_path.h"

namespace hzn::os::media {

using hostfiles::hostRead;
using hostfiles::UniqueFd;

namespace {

Result fromErrno(int e) {
    switch (e) {
    case ENOENT:
        return FSRESULT(FsError_PathNotFound);
    case EEXIST:
        return FSRESULT(FsError_PathAlreadyExists);
    case ENAMETOOLONG:
        return FSRESULT(FsError_TooLongPath);
    case EACCES:
    case EPERM:
    case ELOOP:
        return FSRESULT(FsError_PermissionDenied);
    case ENOSPC:
    case EDQUOT:
        return FSRESULT(FsError_UsableSpaceNotEnough);
    case EFBIG:
        return FSRESULT(FsError_FileTooLarge);
    case EROFS:
        return FSRESULT(FsError_ReadOnly);
    case ENOTDIR:
        return FSRESULT(FsError_NotADirectory);
    case EISDIR:
        return FSRESULT(FsError_NotAFile);
    default:
        return FSRESULT(FsError_HostIo);
    }
}

/// Why opening `name` in `dir` failed with `e`: a link is refused, a file where a directory was expected is
/// not a directory.
Result openFailure(int dir, const char* name, int e) {
    struct stat st;
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISLNK(st.st_mode) ? FSRESULT(FsError_PermissionDenied) : FSRESULT(FsError_NotADirectory);
    }
    return fromErrno(e);
}

/// The directory that holds a path's last component: borrowed (the root) or owned.
struct Parent {
    UniqueFd owned;
    int fd = -1;
    std::string leaf; ///< Empty for the root itself.
};

class HostFile;

/// The tree's open files. Bytes a file holds back go out before another handle or a listing looks at the
/// tree, so that they see them, and before another handle writes, so that they cannot overwrite its bytes.
class OpenFiles {
  public:
    void add(HostFile* f) { files_.push_back(f); }
    void remove(HostFile* f) { std::erase(files_, f); }
    /// Sends what every open file but `self` holds.
    void flushAllBut(const HostFile* self);

  private:
    std::vector<HostFile*> files_;
};

/// A host file of the tree. Writes go through an AlignedWriter: what it holds back counts in the file's
/// size at once (the size is asked before every appending write) and is sent before the file is read,
/// resized or flushed, when it is closed, and when others use the tree.
class HostFile : public File {
  public:
    HostFile(UniqueFd fd, u32 mode, std::shared_ptr<SpaceLedger> ledger, std::shared_ptr<OpenFiles> open)
        : fd_(std::move(fd)), mode_(mode), ledger_(std::move(ledger)), open_(std::move(open)),
          writer_(fd_.get()) {
        open_->add(this);
    }
    // A failure here is lost, but whoever cares has flushed before closing and heard of it then.
    ~HostFile() override {
        flushHeld();
        open_->remove(this);
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    Result read(u64 off, std::span<u8> dst, u64& got) override {
        got = 0;
        if ((mode_ & OpenRead) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        if (Result rc = settle(true); R_FAILED(rc)) {
            return rc;
        }
        int e = hostRead(fd_.get(), off, dst, got);
        return e != 0 ? fromErrno(e) : 0;
    }

    Result write(u64 off, std::span<const u8> src, u64& written) override {
        written = 0;
        if ((mode_ & OpenWrite) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        u64 size = 0;
        if (Result rc = settle(false); R_FAILED(rc)) {
            return rc;
        }
        if (Result rc = sizeWithHeld(size); R_FAILED(rc)) {
            return rc;
        }
        u64 allowed;
        Result limit = ledger_->limitWrite(size, off, src.size(), allowed);
        int e = writer_.write(off, src.first(allowed), written);
        const u64 claimed = std::max(size, off + written);
        ledger_->grew(s64(claimed - size));
        if (e != 0) {
            giveBackLost(claimed);
            return fromErrno(e);
        }
        return limit;
    }

    Result getSize(u64& size) override {
        if (Result rc = settle(false); R_FAILED(rc)) {
            return rc;
        }
        return sizeWithHeld(size);
    }

    Result setSize(u64 newSize) override {
        if ((mode_ & OpenWrite) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        u64 size = 0;
        if (Result rc = settle(true); R_FAILED(rc)) {
            return rc;
        }
        if (Result rc = hostSize(size); R_FAILED(rc)) {
            return rc;
        }
        if (Result rc = ledger_->limitResize(size, newSize); R_FAILED(rc)) {
            return rc;
        }
        if (::ftruncate(fd_.get(), off_t(newSize)) != 0) {
            return fromErrno(errno);
        }
        ledger_->grew(s64(newSize) - s64(size));
        return 0;
    }

    Result flush() override { return settle(true); }

    /// Sends the held bytes for another user of the tree; a failure is reported by this file's next request.
    void flushForOthers() {
        if (Result rc = flushHeld(); R_FAILED(rc) && R_SUCCEEDED(deferred_)) {
            deferred_ = rc;
        }
    }

  private:
    /// Before a request: other files' held bytes go out, and this file's too when `own`. A failure of an
    /// earlier flush on another's behalf is reported now, once.
    Result settle(bool own) {
        open_->flushAllBut(this);
        if (Result rc = std::exchange(deferred_, 0); R_FAILED(rc)) {
            return rc;
        }
        return own ? flushHeld() : 0;
    }

    Result hostSize(u64& size) {
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) {
            return fromErrno(errno);
        }
        size = u64(st.st_size);
        return 0;
    }

    Result sizeWithHeld(u64& size) {
        if (Result rc = hostSize(size); R_FAILED(rc)) {
            return rc;
        }
        size = std::max(size, writer_.heldEnd());
        return 0;
    }

    Result flushHeld() {
        if (!writer_.holding()) {
            return 0;
        }
        u64 claimed = 0;
        if (Result rc = sizeWithHeld(claimed); R_FAILED(rc)) {
            return rc;
        }
        if (int e = writer_.flush(); e != 0) {
            giveBackLost(claimed);
            return fromErrno(e);
        }
        return 0;
    }

    /// After a failed host write the file may be shorter than the `claimed` size the ledger counted: the
    /// ledger gets the difference back.
    void giveBackLost(u64 claimed) {
        u64 size = 0;
        if (R_SUCCEEDED(hostSize(size)) && size < claimed) {
            ledger_->grew(s64(size) - s64(claimed));
        }
    }

    UniqueFd fd_;
    u32 mode_;
    std::shared_ptr<SpaceLedger> ledger_;
    std::shared_ptr<OpenFiles> open_;
    AlignedWriter writer_;
    Result deferred_ = 0;
};

void OpenFiles::flushAllBut(const HostFile* self) {
    for (HostFile* f : files_) {
        if (f != self) {
            f->flushForOthers();
        }
    }
}

class HostTree : public FileSystem {
  public:
    HostTree(UniqueFd root, std::shared_ptr<SpaceLedger> ledger)
        : root_(std::move(root)), ledger_(std::move(ledger)), open_(std::make_shared<OpenFiles>()) {}

    Result createFile(std::string_view path) override {
        const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        if (ledger_ && openDirect(path, create, 0644).valid()) {
            return 0;
        }
        Parent p;
        if (Result rc = parentOf(path, p, true); R_FAILED(rc)) {
            return rc;
        }
        UniqueFd fd(::openat(p.fd, p.leaf.c_str(), create | O_CLOEXEC, 0644));
        return fd.valid() ? 0 : fromErrno(errno);
    }

    Result deleteFile(std::string_view path) override {
        Parent p;
        if (Result rc = parentOf(path, p, true); R_FAILED(rc)) {
            return rc;
        }
        struct stat st;
        if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fromErrno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            return FSRESULT(FsError_NotAFile);
        }
        if (::unlinkat(p.fd, p.leaf.c_str(), 0) != 0) {
            return fromErrno(errno);
        }
        ledger_->grew(-s64(st.st_size));
        return 0;
    }

    Result createDirectory(std::string_view path) override {
        Parent p;
        if (Result rc = parentOf(path, p, true); R_FAILED(rc)) {
            return rc;
        }
        return ::mkdirat(p.fd, p.leaf.c_str(), 0755) == 0 ? 0 : fromErrno(errno);
    }

    Result getEntryType(std::string_view path, EntryType& type) override {
        Parent p;
        if (Result rc = parentOf(path, p, false); R_FAILED(rc)) {
            return rc;
        }
        if (p.leaf.empty()) {
            type = EntryType::Directory;
            return 0;
        }
        struct stat st;
        if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fromErrno(errno);
        }
        type = S_ISDIR(st.st_mode) ? EntryType::Directory : EntryType::File;
        return 0;
    }

    Result openFile(std::string_view path, u32 mode, std::unique_ptr<File>& out) override {
        if (Result rc = checkOpenMode(mode); R_FAILED(rc)) {
            return rc;
        }
        const bool writing = (mode & (OpenWrite | OpenAppend)) != 0;
        if (writing && !ledger_) {
            return FSRESULT(FsError_ReadOnly);
        }
        // O_NONBLOCK: opening a FIFO must not hang; the file type is checked right after.
        const int access = (mode & OpenWrite) != 0 ? ((mode & OpenRead) != 0 ? O_RDWR : O_WRONLY) : O_RDONLY;
        const int flags = access | O_NOFOLLOW | O_NONBLOCK;
        UniqueFd fd = openDirect(path, flags);
        if (!fd.valid()) {
            Parent p;
            if (Result rc = parentOf(path, p, false); R_FAILED(rc)) {
                return rc;
            }
            if (p.leaf.empty()) {
                return FSRESULT(FsError_NotAFile);
            }
            fd.reset(::openat(p.fd, p.leaf.c_str(), flags | O_CLOEXEC));
            if (!fd.valid()) {
                return openFailure(p.fd, p.leaf.c_str(), errno);
            }
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            return fromErrno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            return FSRESULT(FsError_NotAFile);
        }
        if (!S_ISREG(st.st_mode)) {
            return FSRESULT(FsError_PermissionDenied);
        }
        ::fcntl(fd.get(), F_SETFL, 0); // O_NONBLOCK is the only status flag it was opened with
        out = std::make_unique<HostFile>(std::move(fd), mode, ledger_, open_);
        return 0;
    }

    Result listDirectory(std::string_view path, std::vector<DirEntry>& out) override {
        open_->flushAllBut(nullptr); // the sizes listed count every byte written
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        UniqueFd fd = openDirect(path, flags);
        if (!fd.valid()) {
            Parent p;
            if (Result rc = parentOf(path, p, false); R_FAILED(rc)) {
                return rc;
            }
            const char* name = p.leaf.empty() ? "." : p.leaf.c_str();
            fd.reset(::openat(p.fd, name, flags | O_CLOEXEC));
            if (!fd.valid()) {
                return openFailure(p.fd, name, errno);
            }
        }
        DIR* d = ::fdopendir(fd.get());
        if (d == nullptr) {
            return fromErrno(errno);
        }
        fd.release();
        std::vector<DirEntry> entries;
        Result rc = 0;
        while (true) {
            errno = 0;
            struct dirent* e = ::readdir(d);
            if (e == nullptr) {
                if (errno != 0) {
                    rc = fromErrno(errno);
                }
                break;
            }
            const std::string n = e->d_name;
            if (n == "." || n == "..") {
                continue;
            }
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // removed while listing
            }
            if (S_ISDIR(st.st_mode)) {
                entries.push_back({n, EntryType::Directory, 0});
            } else {
                entries.push_back({n, EntryType::File, S_ISREG(st.st_mode) ? u64(st.st_size) : 0});
            }
        }
        ::closedir(d);
        if (R_SUCCEEDED(rc)) {
            out = std::move(entries);
        }
        return rc;
    }

    Result getFreeSpace(u64& bytes) override {
        if (!ledger_) {
            bytes = 0;
            return 0;
        }
        if (s64 avail = ledger_->available(); avail >= 0) {
            bytes = u64(avail);
            return 0;
        }
        open_->flushAllBut(nullptr);
        struct statvfs vfs;
        if (::fstatvfs(root_.get(), &vfs) != 0) {
            return fromErrno(errno);
        }
        bytes = u64(vfs.f_bavail) * u64(vfs.f_frsize);
        return 0;
    }

  private:
    /// Opens `path` (not the root) in one call, O_CLOEXEC added; invalid when that cannot be done or fails
    /// for whatever reason: the caller then walks the path, which also tells why it failed.
    UniqueFd openDirect(std::string_view path, int flags, mode_t mode = 0) {
        std::vector<std::string_view> comps;
        if (path.empty() || path.size() >= PATH_MAX || R_FAILED(hzn::path::splitNormalised(path, comps))) {
            return UniqueFd();
        }
        return UniqueFd(
            hostfiles::openBeneath(root_.get(), std::string(path).c_str(), flags | O_CLOEXEC, mode));
    }

    /// Opens the directory that holds the last component, in one call where it can, else walking every
    /// component but the last. `creating`: the root itself is taken, and so refused.
    Result parentOf(std::string_view path, Parent& out, bool creating) {
        if (creating && !ledger_) {
            return FSRESULT(FsError_ReadOnly);
        }
        std::vector<std::string_view> comps;
        if (Result rc = hzn::path::splitNormalised(path, comps); R_FAILED(rc)) {
            return rc;
        }
        if (comps.empty()) {
            if (creating) {
                return FSRESULT(FsError_PathAlreadyExists);
            }
            out.fd = root_.get();
            return 0;
        }
        out.leaf = std::string(comps.back());
        if (comps.size() > 1) {
            const std::string_view dir = path.substr(0, path.size() - comps.back().size() - 1);
            if (UniqueFd fd = openDirect(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW); fd.valid()) {
                out.fd = fd.get();
                out.owned = std::move(fd);
                return 0;
            }
        }
        int cur = root_.get();
        UniqueFd owned;
        for (size_t i = 0; i + 1 < comps.size(); i++) {
            const std::string comp(comps[i]);
            UniqueFd next(::openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                // A file where a parent directory should be: the path does not exist.
                Result rc = openFailure(cur, comp.c_str(), errno);
                return rc == FSRESULT(FsError_NotADirectory) ? FSRESULT(FsError_PathNotFound) : rc;
            }
            owned = std::move(next);
            cur = owned.get();
        }
        out.owned = std::move(owned);
        out.fd = cur;
        return 0;
    }

    UniqueFd root_;
    std::shared_ptr<SpaceLedger> ledger_;
    std::shared_ptr<OpenFiles> open_;
};

} // namespace

std::unique_ptr<FileSystem> makeHostTree(UniqueFd root, std::shared_ptr<SpaceLedger> ledger) {
    return std::make_unique<HostTree>(std::move(root), std::move(ledger));
}

} // namespace hzn::os::media
