// Card directories: update/, normal/ and secure/ are the file-system partitions' trees (a missing one is an
// empty partition). A directory has no raw image, so its storage is the image of a card with three empty
// partitions: header, certificate and partition headers, always the same bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/card.h"
#include "os/media/byte_source.h"
#include "os/media/card_layout.h"
#include "os/media/card_model.h"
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

// Where the secure area of a card image starts.
u64 secureStart(const std::vector<u8>& image) {
    return u64(media::le32(image.data() + media::kSecureAreaStartAt)) * media::kMediaUnit;
}

class DirectoryCard : public media::CardModel {
  public:
    DirectoryCard(const std::string& path, int dir)
        : CardModel("card directory " + path, std::make_shared<media::MemorySource>(emptyCardImage()),
                    secureStart(*emptyCardImage())) {
        for (u32 p = 0; p < 3; p++) {
            media::CardPartition& part = partitions_[p];
            struct stat st;
            const bool exists = ::fstatat(dir, kPartitionDirs[p], &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno == ENOENT) {
                part.fs = media::makeTreeFileSystem(std::make_shared<media::Tree>(), nullptr);
                continue;
            }
            media::UniqueFd fd(
                ::openat(dir, kPartitionDirs[p], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                const int e = errno;
                const std::string name = kPartitionDirs[p];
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
                continue;
            }
            part.fs = media::makeHostTree(std::move(fd), nullptr);
        }
    }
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
