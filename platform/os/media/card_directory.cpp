// Card directories: update/, normal/ and secure/ are the file-system partitions' trees (a missing one is an
// empty partition). The storage is the card image of those files: card header, certificate, root and
// partition headers built when the card is loaded, the files' bytes read from the files on demand. A
// partition of a card holds files only, so the image leaves out what else a partition directory holds
// (subdirectories, links, special files), which the file systems still show.
//
// The image keeps the files as they were at load: a file that has since been replaced, resized or written
// (its inode, size or modification time differ) fails every storage read of its bytes, rather than giving
// an image that differs from its own headers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/card.h"
#include "cardformat/byte_source.h"
#include "cardformat/card_layout.h"
#include "os/media/card_model.h"
#include "os/media/extent_map.h"
#include "cardformat/partition_header.h"
#include "hostfiles/host_io.h"
#include "hostfiles/host_path.h"
#include "os/media/host_tree.h"
#include "cardformat/image_builder.h"
#include "cardformat/sha256.h"
#include "os/media/tree_fs.h"

namespace hzn::os {

namespace {

const char* const kPartitionDirs[3] = {"update", "normal", "secure"};

/// A file of the storage image, as it was when the card was loaded.
struct LoadedFile {
    u32 partition = 0;
    std::string name;
    u64 size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec modified = {};

    /// Whether `st` is still this file: the same inode, size and modification time.
    bool unchanged(const struct stat& st) const {
        return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && u64(st.st_size) == size &&
               st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
    }
};

/// Reads the image's files by name from their partition directories, one open at a time.
class DirectoryFiles {
  public:
    hostfiles::UniqueFd dirs[3];
    std::vector<LoadedFile> files;

    bool read(size_t index, u64 off, std::span<u8> dst) {
        std::lock_guard lock(mutex_);
        const LoadedFile& f = files[index];
        if (open_ != index) {
            open_ = SIZE_MAX;
            fd_.reset(::openat(dirs[f.partition].get(), f.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd_.valid()) {
                return false;
            }
            open_ = index;
        }
        // The open file must be unchanged, and still be what the directory holds under its name.
        struct stat st, named;
        if (::fstat(fd_.get(), &st) != 0 || !f.unchanged(st) ||
            ::fstatat(dirs[f.partition].get(), f.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !f.unchanged(named)) {
            return false; // replaced, resized or written since the card was loaded
        }
        u64 got = 0;
        return hostfiles::hostRead(fd_.get(), off, dst, got) == 0 && got == dst.size();
    }

  private:
    std::mutex mutex_;
    size_t open_ = SIZE_MAX;
    hostfiles::UniqueFd fd_;
};

/// The names in a directory, sorted; false and why when it cannot be listed or holds more than a partition
/// header of the largest size read can list.
bool listNames(int dir, const std::string& what, std::vector<std::string>& names, std::string& err) {
    hostfiles::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
    if (d == nullptr) {
        err = what + ": " + std::strerror(errno);
        return false;
    }
    fd.release(); // the listing owns it now
    bool ok = true;
    u64 headerSize = format::kHfs0FixedSize + format::kMediaUnit;
    while (true) {
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                err = what + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
        const std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        // What the partition header takes: the fixed part, an entry and a string per name, padding.
        headerSize += format::kHfs0EntrySize + n.size() + 1;
        if (headerSize > format::kMaxPartitionHeaderSize) {
            err = what + " holds more entries than a partition header of " +
                  std::to_string(format::kMaxPartitionHeaderSize) + " bytes lists";
            ok = false;
            break;
        }
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return ok;
}

/// The header entry of `name` in partition directory `dir`, with its first bytes hashed; false and why it
/// is left out of the image when it is no readable file.
bool loadFile(int dir, u32 partition, const std::string& name, format::HeaderEntry& entry, LoadedFile& file,
              std::string& why) {
    if (std::string invalid; !format::validEntryName(name, invalid)) {
        why = "a name a partition header cannot hold"; // the parser's reason would repeat the name unescaped
        return false;
    }
    // O_NONBLOCK: opening a FIFO must not hang; the file type is checked right after.
    hostfiles::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid()) {
        const int e = errno;
        why = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? "a link"
                  : std::string("cannot be opened: ") + std::strerror(e);
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    std::vector<u8> first(size_t(std::min<u64>(u64(st.st_size), format::kMediaUnit)));
    u64 got = 0;
    if (const int e = hostfiles::hostRead(fd.get(), 0, first, got); e != 0 || got != first.size()) {
        why = std::string("cannot be read: ") + (e != 0 ? std::strerror(e) : "shorter than its size");
        return false;
    }
    entry = format::hashedEntry(name, u64(st.st_size), first, format::kMediaUnit);
    file = {partition, name, u64(st.st_size), st.st_dev, st.st_ino, st.st_mtim};
    return true;
}

/// The storage image of the files of the partition directories that opened.
struct DirectoryImage {
    std::shared_ptr<media::ExtentMap> map = std::make_shared<media::ExtentMap>();
    u64 secureStart = 0;
    std::vector<media::LeftOut> leftOut;
};

bool buildDirectoryImage(std::shared_ptr<DirectoryFiles> files, DirectoryImage& out, std::string& err) {
    std::vector<format::HeaderEntry> entries[3];
    std::vector<size_t> indexes[3]; // each entry's file in `files`
    for (u32 p = 0; p < 3; p++) {
        if (!files->dirs[p].valid()) {
            continue;
        }
        std::vector<std::string> names;
        if (!listNames(files->dirs[p].get(), kPartitionDirs[p], names, err)) {
            return false;
        }
        for (const std::string& name : names) {
            format::HeaderEntry entry;
            LoadedFile file;
            std::string why;
            if (!loadFile(files->dirs[p].get(), p, name, entry, file, why)) {
                out.leftOut.push_back({std::string(kPartitionDirs[p]) + "/" + name, why});
                continue;
            }
            entries[p].push_back(std::move(entry));
            indexes[p].push_back(files->files.size());
            files->files.push_back(std::move(file));
        }
    }
    const format::ImageLayout l = format::layoutImage(entries);
    if (l.size > format::kLargestFullImageSize) {
        err = "its files make a card image of " + std::to_string(l.size) + " bytes, more than the " +
              std::to_string(format::kLargestFullImageSize) + " a 32 GB card holds";
        return false;
    }
    media::ExtentMap& map = *out.map;
    map.addBytes(l.cardHeader);
    map.fillTo(format::kCertOffset, 0xFF);
    map.addBytes(format::builtCertificate());
    map.fillTo(l.rootOffset, 0xFF);
    map.addBytes(l.root);
    for (u32 p = 0; p < 3; p++) {
        map.fillTo(l.partitionOffset[p], 0);
        map.addBytes(l.partitionHeader[p]);
        for (size_t i = 0; i < entries[p].size(); i++) {
            map.fillTo(l.fileOffset[p][i], 0);
            map.addReader(entries[p][i].size, [files, index = indexes[p][i]](u64 off, std::span<u8> dst) {
                return files->read(index, off, dst);
            });
        }
    }
    map.fillTo(l.size, 0);
    out.secureStart = l.partitionOffset[2];
    return true;
}

class DirectoryCard : public media::CardModel {
  public:
    DirectoryCard(const std::string& path, DirectoryImage image, media::CardPartition (&partitions)[3])
        : CardModel("card directory " + path, image.map, image.secureStart) {
        for (u32 p = 0; p < 3; p++) {
            partitions_[p] = std::move(partitions[p]);
        }
        leftOut_ = std::move(image.leftOut);
    }
};

/// Opens partition directory `p` of the card directory `dir`: its file system and a descriptor for the
/// storage image (invalid for a missing partition, which is empty, or one that cannot be mounted). False
/// and why only when the descriptor cannot be had.
bool openPartition(int dir, u32 p, media::CardPartition& part, hostfiles::UniqueFd& forImage,
                   std::string& err) {
    const std::string name = kPartitionDirs[p];
    struct stat st;
    const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno == ENOENT) {
        part.fs = media::makeTreeFileSystem(std::make_shared<media::Tree>(), nullptr);
        return true;
    }
    hostfiles::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int e = errno;
        if (exists && S_ISLNK(st.st_mode)) {
            part.result = FSRESULT(FsError_PermissionDenied);
            part.problem = name + " is a link, which is not followed";
        } else if (exists && !S_ISDIR(st.st_mode)) {
            part.result = FSRESULT(FsError_NotADirectory);
            part.problem = name + " is not a directory";
        } else {
            part.result = FSRESULT(FsError_PermissionDenied);
            part.problem = name + ": " + std::strerror(e);
        }
        return true;
    }
    forImage.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!forImage.valid()) {
        err = name + ": " + std::strerror(errno);
        return false;
    }
    part.fs = media::makeHostTree(std::move(fd), nullptr);
    return true;
}

} // namespace

std::shared_ptr<Card> openCardDirectory(const std::string& path, std::string& err) {
    hostfiles::UniqueFd fd;
    if (!hostfiles::openHostPath(path, O_RDONLY | O_DIRECTORY, false, fd, err)) {
        return nullptr;
    }
    auto files = std::make_shared<DirectoryFiles>();
    media::CardPartition partitions[3];
    DirectoryImage image;
    for (u32 p = 0; p < 3; p++) {
        if (!openPartition(fd.get(), p, partitions[p], files->dirs[p], err)) {
            err = path + ": " + err;
            return nullptr;
        }
    }
    bool built = false;
    try {
        built = buildDirectoryImage(files, image, err);
    } catch (const format::DigestError& e) {
        err = e.what(); // the headers carry SHA-256 digests of the files' first bytes
    }
    if (!built) {
        err = path + ": " + err;
        return nullptr;
    }
    return std::make_shared<DirectoryCard>(path, std::move(image), partitions);
}

std::shared_ptr<Card> openCard(const std::string& path, std::string& err) {
    hostfiles::UniqueFd fd;
    if (!hostfiles::openHostPath(path, O_PATH, false, fd, err)) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return S_ISDIR(st.st_mode) ? openCardDirectory(path, err) : openImageCard(path, err);
}

} // namespace hzn::os
