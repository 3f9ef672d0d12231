// The SD card backed by a host directory.
#include <fcntl.h>

#include "hostfiles/host_path.h"
#include "os/media/host_tree.h"
#include "os/sdcard.h"

namespace hzn::os {

namespace {

// Serves the card by forwarding file operations to a host directory tree, while the card's options
// come from a space ledger. Card and tree share that one ledger, so a limit changed through
// options() is seen by the tree's own checks.
class HostSdCard : public SdCard {
  public:
    // The ledger pointer is copied rather than moved into the member, because the tree needs it
    // too.
    HostSdCard(hostfiles::UniqueFd root, std::shared_ptr<media::SpaceLedger> ledger)
        : ledger_(ledger), tree_(media::makeHostTree(std::move(root), ledger)) {}

    SdCardOptions& options() override { return ledger_->options(); }
    Result createFile(std::string_view path) override { return tree_->createFile(path); }
    Result createDirectory(std::string_view path) override { return tree_->createDirectory(path); }
    Result deleteFile(std::string_view path) override { return tree_->deleteFile(path); }
    Result getEntryType(std::string_view path, EntryType& type) override {
        return tree_->getEntryType(path, type);
    }
    Result openFile(std::string_view path, u32 mode, std::unique_ptr<File>& out) override {
        return tree_->openFile(path, mode, out);
    }
    Result listDirectory(std::string_view path, std::vector<DirEntry>& out) override {
        return tree_->listDirectory(path, out);
    }
    Result getFreeSpace(u64& bytes) override { return tree_->getFreeSpace(bytes); }

  private:
    std::shared_ptr<media::SpaceLedger> ledger_;
    std::unique_ptr<FileSystem> tree_;
};

} // namespace

// Returns null when the directory cannot be opened, with err left to openHostPath. O_DIRECTORY
// makes a path to a regular file fail here rather than at first use.
std::shared_ptr<SdCard> openHostSdCard(const std::string& root, std::string& err) {
    hostfiles::UniqueFd fd;
    if (!hostfiles::openHostPath(root, O_RDONLY | O_DIRECTORY, true, fd, err)) {
        return nullptr;
    }
    return std::make_shared<HostSdCard>(std::move(fd), std::make_shared<media::SpaceLedger>());
}

} // namespace hzn::os
