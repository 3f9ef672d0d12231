// The SD card in memory, for tests: a tree of directories and files whose content is an ExtentStore.
#include <map>
#include <mutex>

#include "hzn/path.h"
#include "os/media/extent_store.h"
#include "os/media/space_ledger.h"
#include "os/sdcard.h"

namespace hzn::os {

namespace {

/// What a memory card reports as free when no free space is set.
constexpr u64 kMemoryCapacity = 1ull << 40;

// One entry of the tree. A directory uses children and has null content; a file has non-null
// content and no children. Parents own their children, so a raw Node pointer stays valid only
// while the lock that guards the tree is held.
struct Node {
    bool directory = false;
    std::map<std::string, std::unique_ptr<Node>> children;
    std::shared_ptr<media::ExtentStore> content;
};

// Shared by the card and its open files, so a file handle keeps the mutex and ledger alive even
// after the card object is gone. The mutex covers the tree, file contents and space accounting
// together.
struct State {
    std::mutex mutex;
    media::SpaceLedger ledger;
    Node root{true, {}, nullptr};
};

// Holds the content store rather than the Node, so a handle stays usable after deleteFile has
// removed the entry.
class MemoryFile : public File {
  public:
    MemoryFile(std::shared_ptr<State> state, std::shared_ptr<media::ExtentStore> content, u32 mode)
        : state_(std::move(state)), content_(std::move(content)), mode_(mode) {}

    Result read(u64 off, std::span<u8> dst, u64& got) override {
        std::lock_guard lock(state_->mutex);
        got = 0;
        if ((mode_ & OpenRead) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        got = content_->read(off, dst);
        return 0;
    }

    // A write may succeed in part: the bytes that fit are stored and counted in written, and the
    // limit's error is still returned. With 10 bytes free, writing 20 at the end of a 100-byte
    // file stores 10 and reports the shortage.
    Result write(u64 off, std::span<const u8> src, u64& written) override {
        std::lock_guard lock(state_->mutex);
        written = 0;
        if ((mode_ & OpenWrite) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        const u64 size = content_->size();
        u64 allowed;
        const Result limit = state_->ledger.limitWrite(size, off, src.size(), allowed);
        if (allowed > 0) {
            content_->write(off, src.first(allowed));
            written = allowed;
            // Only growth is charged. In a 100-byte file, 30 bytes written at 90 cost 20, and 10
            // bytes written at 150 cost 60 because the gap counts too.
            if (off + allowed > size) {
                state_->ledger.grew(s64(off + allowed - size));
            }
        }
        return limit;
    }

    Result getSize(u64& size) override {
        std::lock_guard lock(state_->mutex);
        size = content_->size();
        return 0;
    }

    Result setSize(u64 newSize) override {
        std::lock_guard lock(state_->mutex);
        if ((mode_ & OpenWrite) == 0) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        const u64 size = content_->size();
        if (Result rc = state_->ledger.limitResize(size, newSize); R_FAILED(rc)) {
            return rc;
        }
        content_->resize(newSize);
        // The difference is signed, so shrinking a file gives its space back to the ledger.
        state_->ledger.grew(s64(newSize) - s64(size));
        return 0;
    }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<media::ExtentStore> content_;
    u32 mode_;
};

class MemorySd : public MemorySdCard {
  public:
    SdCardOptions& options() override { return state_->ledger.options(); }

    Result createFile(std::string_view path) override { return create(path, false); }
    Result createDirectory(std::string_view path) override { return create(path, true); }

    // Removes files only; a directory is refused even when empty.
    Result deleteFile(std::string_view path) override {
        std::lock_guard lock(state_->mutex);
        Node* parent;
        std::string leaf;
        if (Result rc = walk(path, parent, leaf); R_FAILED(rc)) {
            return rc;
        }
        auto it = parent->children.find(leaf);
        // An empty leaf means the path named the root, which has no parent entry to erase.
        if (leaf.empty() || it == parent->children.end()) {
            return FSRESULT(FsError_PathNotFound);
        }
        if (it->second->directory) {
            return FSRESULT(FsError_NotAFile);
        }
        // The size has to be read before the erase, which destroys the node.
        state_->ledger.grew(-s64(it->second->content->size()));
        parent->children.erase(it);
        return 0;
    }

    Result getEntryType(std::string_view path, EntryType& type) override {
        std::lock_guard lock(state_->mutex);
        Node* n;
        if (Result rc = find(path, n); R_FAILED(rc)) {
            return rc;
        }
        type = n->directory ? EntryType::Directory : EntryType::File;
        return 0;
    }

    Result openFile(std::string_view path, u32 mode, std::unique_ptr<File>& out) override {
        // The mode check touches no shared state, so it runs before the lock is taken.
        if (Result rc = checkOpenMode(mode); R_FAILED(rc)) {
            return rc;
        }
        std::lock_guard lock(state_->mutex);
        Node* n;
        if (Result rc = find(path, n); R_FAILED(rc)) {
            return rc;
        }
        if (n->directory) {
            return FSRESULT(FsError_NotAFile);
        }
        out = std::make_unique<MemoryFile>(state_, n->content, mode);
        return 0;
    }

    Result listDirectory(std::string_view path, std::vector<DirEntry>& out) override {
        std::lock_guard lock(state_->mutex);
        Node* n;
        if (Result rc = find(path, n); R_FAILED(rc)) {
            return rc;
        }
        if (!n->directory) {
            return FSRESULT(FsError_NotADirectory);
        }
        // Cleared only after the path checks, so a failed call leaves the caller's list as it was.
        out.clear();
        // The map keeps names sorted, which makes the listing order independent of creation order.
        for (const auto& [name, child] : n->children) {
            out.push_back({name, child->directory ? EntryType::Directory : EntryType::File,
                           child->directory ? 0 : child->content->size()});
        }
        return 0;
    }

    Result getFreeSpace(u64& bytes) override {
        std::lock_guard lock(state_->mutex);
        const s64 avail = state_->ledger.available();
        // A negative value means no limit is set, whereas 0 is a full card and is reported as 0.
        bytes = avail >= 0 ? u64(avail) : kMemoryCapacity;
        return 0;
    }

    bool readWhole(const std::string& path, std::vector<u8>& out) override {
        std::lock_guard lock(state_->mutex);
        Node* n;
        // The order matters: find leaves n unset on failure, and the short circuit keeps it from
        // being read.
        if (R_FAILED(find(path, n)) || n->directory) {
            return false;
        }
        out.resize(n->content->size());
        n->content->read(0, out);
        return true;
    }

    // Returns -1 for a missing path or a directory, so that 0 can mean an empty file.
    s64 fileSize(const std::string& path) override {
        std::lock_guard lock(state_->mutex);
        Node* n;
        if (R_FAILED(find(path, n)) || n->directory) {
            return -1;
        }
        return s64(n->content->size());
    }

    std::vector<Extent> extents(const std::string& path) override {
        std::lock_guard lock(state_->mutex);
        Node* n;
        if (R_FAILED(find(path, n)) || n->directory) {
            return {};
        }
        return n->content->extents();
    }

  private:
    /// Walks a normalised path. Caller holds the lock.
    Result walk(std::string_view path, Node*& parent, std::string& leaf) {
        // Resolves everything but the last component, which need not exist; that lets create and
        // deleteFile share this walk with find. For components a, b, c, parent becomes the node of
        // a/b and leaf becomes "c". The root yields itself as parent and an empty leaf.
        std::vector<std::string_view> comps;
        if (Result rc = hzn::path::splitNormalised(path, comps); R_FAILED(rc)) {
            return rc;
        }
        Node* cur = &state_->root;
        // Written as i + 1 < size because size - 1 would wrap around for the root's empty list.
        for (size_t i = 0; i + 1 < comps.size(); i++) {
            auto it = cur->children.find(std::string(comps[i]));
            // A file in the middle of a path is reported as not found, the same as a missing
            // directory.
            if (it == cur->children.end() || !it->second->directory) {
                return FSRESULT(FsError_PathNotFound);
            }
            cur = it->second.get();
        }
        parent = cur;
        leaf = comps.empty() ? "" : std::string(comps.back());
        return 0;
    }

    // Looks up an existing node, the root included. Like walk, it takes no lock: the mutex is not
    // recursive and the callers already hold it.
    Result find(std::string_view path, Node*& out) {
        Node* parent;
        std::string leaf;
        if (Result rc = walk(path, parent, leaf); R_FAILED(rc)) {
            return rc;
        }
        if (leaf.empty()) {
            out = &state_->root;
            return 0;
        }
        auto it = parent->children.find(leaf);
        if (it == parent->children.end()) {
            return FSRESULT(FsError_PathNotFound);
        }
        out = it->second.get();
        return 0;
    }

    // Adds one empty node under an existing parent; missing parents are not created. A name
    // already taken by either a file or a directory is refused, and so is the root. Nothing is
    // charged to the ledger, since a new file has size 0.
    Result create(std::string_view path, bool directory) {
        std::lock_guard lock(state_->mutex);
        Node* parent;
        std::string leaf;
        if (Result rc = walk(path, parent, leaf); R_FAILED(rc)) {
            return rc;
        }
        if (leaf.empty() || parent->children.count(leaf) != 0) {
            return FSRESULT(FsError_PathAlreadyExists);
        }
        auto node = std::make_unique<Node>();
        node->directory = directory;
        if (!directory) {
            // Gives each file a store from the start, so the other methods can use content without
            // a null check.
            node->content = std::make_shared<media::ExtentStore>();
        }
        parent->children.emplace(std::move(leaf), std::move(node));
        return 0;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace

// Each call makes a card with its own tree, lock and ledger.
std::shared_ptr<MemorySdCard> makeMemorySdCard() {
    return std::make_shared<MemorySd>();
}

} // namespace hzn::os
