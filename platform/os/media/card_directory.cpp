// Card directories: update/, normal/ and secure/ are the file-system partitions' trees (a missing one is an
// empty partition). A directory has no raw image, so its storage is the image of a card with three empty
// partitions: header, certificate and partition headers, always the same bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/card.h"
#include "os/media/byte_source.h"
#include "os/media/card_storage.h"
#include "os/media/hfs0.h"
#include "os/media/host_path.h"
#include "os/media/host_tree.h"
#include "os/media/image_builder.h"
#include "os/media/tree_fs.h"

namespace hzn::os {

namespace {

const char* const kPartitionDirs[3] = {"update", "normal", "secure"};

std::shared_ptr<const std::vector<u8>> emptyCardImage() {
    static const std::shared_ptr<const std::vector<u8>> image = [] {
        const std::vector<media::ImageFile> none[3];
        return std::make_shared<const std::vector<u8>>(media::buildImage(none).bytes);
    }();
    return image;
}

// Where the secure area of a card image starts: the header's field at 0x104, in media units.
u64 secureStart(const std::vector<u8>& image) {
    u64 units = 0;
    for (int i = 0; i < 4; i++) {
        units |= u64(image[0x104 + i]) << (8 * i);
    }
    return units * media::kMediaUnit;
}

class DirectoryCard : public Card {
  public:
    DirectoryCard(const std::string& path, int dir)
        : path_(path),
          storage_(std::make_shared<media::MemorySource>(emptyCardImage()), secureStart(*emptyCardImage())) {
        for (u32 p = 0; p < 3; p++) {
            struct stat st;
            const bool exists = ::fstatat(dir, kPartitionDirs[p], &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno == ENOENT) {
                fs_[p] = media::makeTreeFileSystem(std::make_shared<media::Tree>(), nullptr);
                continue;
            }
            media::UniqueFd fd(
                ::openat(dir, kPartitionDirs[p], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                const int e = errno;
                const std::string name = kPartitionDirs[p];
                if (exists && S_ISLNK(st.st_mode)) {
                    result_[p] = FSRESULT(FsError_PermissionDenied);
                    problem_[p] = name + " is a link, which is not followed";
                } else if (exists && !S_ISDIR(st.st_mode)) {
                    result_[p] = FSRESULT(FsError_NotADirectory);
                    problem_[p] = name + " is not a directory";
                } else {
                    result_[p] = FSRESULT(FsError_PermissionDenied);
                    problem_[p] = name + ": " + std::strerror(e);
                }
                continue;
            }
            fs_[p] = media::makeHostTree(std::move(fd), nullptr);
        }
    }

    std::string describe() const override {
        std::string d = "card directory " + path_;
        for (const std::string& p : problem_) {
            if (!p.empty()) {
                d += "; " + p;
            }
        }
        return d;
    }

    u64 storageSize(u32 partition) const override { return storage_.size(partition); }

    Result readStorage(u32 partition, u64 off, std::span<u8> dst) override {
        return storage_.read(partition, off, dst);
    }

    Result openFileSystem(u32 partition, std::shared_ptr<FileSystem>& out) override {
        if (partition > 2) {
            return FSRESULT(FsError_PartitionNotFound);
        }
        if (R_FAILED(result_[partition])) {
            return result_[partition];
        }
        out = fs_[partition];
        return 0;
    }

  private:
    std::string path_;
    media::CardStorage storage_;
    std::shared_ptr<FileSystem> fs_[3];
    Result result_[3] = {};
    std::string problem_[3];
};

} // namespace

std::shared_ptr<Card> openCardDirectory(const std::string& path, std::string& err) {
    media::UniqueFd fd;
    if (!media::openHostPath(path, O_RDONLY | O_DIRECTORY, false, fd, err)) {
        return nullptr;
    }
    return std::make_shared<DirectoryCard>(path, fd.get());
}

std::shared_ptr<Card> openCard(const std::string& path, std::string& err) {
    media::UniqueFd fd;
    if (!media::openHostPath(path, O_PATH, false, fd, err)) {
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
