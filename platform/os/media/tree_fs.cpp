// Read-only tree file system for card partitions.
#include "os/media/tree_fs.h"

#include <algorithm>

#include "hzn/path.h"

namespace hzn::os::media {

Tree::Tree() {
    nodes_.push_back(Node{});
    nodes_[0].directory = true;
}

Result Tree::lookup(const std::vector<std::string_view>& comps, size_t& out) const {
    size_t cur = 0;
    for (size_t i = 0; i < comps.size(); i++) {
        if (!nodes_[cur].directory) {
            return FSRESULT(FsError_PathNotFound);
        }
        auto it = nodes_[cur].byName.find(std::string(comps[i]));
        if (it == nodes_[cur].byName.end()) {
            return FSRESULT(FsError_PathNotFound);
        }
        cur = it->second;
    }
    out = cur;
    return 0;
}

bool Tree::addFile(std::string_view path, u64 size, u64 ref, std::string& why) {
    std::vector<std::string_view> comps;
    if (R_FAILED(hzn::path::splitNormalised(path, comps)) || comps.empty()) {
        why = "invalid path \"" + std::string(path) + "\"";
        return false;
    }
    size_t cur = 0;
    for (size_t i = 0; i < comps.size(); i++) {
        const bool last = i + 1 == comps.size();
        if (!nodes_[cur].directory) {
            why = "a parent of \"" + std::string(path) + "\" is a file";
            return false;
        }
        std::string name(comps[i]);
        if (auto it = nodes_[cur].byName.find(name); it != nodes_[cur].byName.end()) {
            if (last) {
                why = "\"" + std::string(path) + "\" is given twice";
                return false;
            }
            cur = it->second;
            continue;
        }
        Node n;
        n.name = name;
        n.directory = !last;
        n.size = last ? size : 0;
        n.ref = last ? ref : 0;
        nodes_.push_back(std::move(n));
        const size_t idx = nodes_.size() - 1;
        nodes_[cur].children.push_back(idx);
        nodes_[cur].byName.emplace(std::move(name), idx);
        cur = idx;
    }
    return true;
}

Result Tree::find(std::string_view path, const Node*& out) const {
    std::vector<std::string_view> comps;
    if (Result rc = hzn::path::splitNormalised(path, comps); R_FAILED(rc)) {
        return rc;
    }
    size_t idx;
    if (Result rc = lookup(comps, idx); R_FAILED(rc)) {
        return rc;
    }
    out = &nodes_[idx];
    return 0;
}

namespace {

class TreeFile : public File {
  public:
    TreeFile(std::shared_ptr<const Tree> tree, const Tree::Node* node, TreeReader reader)
        : tree_(std::move(tree)), node_(node), reader_(std::move(reader)) {}

    Result read(u64 off, std::span<u8> dst, u64& got) override {
        got = 0;
        if (off >= node_->size || dst.empty()) {
            return 0;
        }
        const u64 n = std::min<u64>(dst.size(), node_->size - off);
        if (Result rc = reader_(node_->ref, off, dst.first(n)); R_FAILED(rc)) {
            return rc;
        }
        got = n;
        return 0;
    }
    Result write(u64, std::span<const u8>, u64& written) override {
        written = 0;
        return FSRESULT(FsError_ReadOnly);
    }
    Result getSize(u64& size) override {
        size = node_->size;
        return 0;
    }
    Result setSize(u64) override { return FSRESULT(FsError_ReadOnly); }

  private:
    std::shared_ptr<const Tree> tree_; // keeps node_ alive
    const Tree::Node* node_;
    TreeReader reader_;
};

class TreeFileSystem : public FileSystem {
  public:
    TreeFileSystem(std::shared_ptr<const Tree> tree, TreeReader reader)
        : tree_(std::move(tree)), reader_(std::move(reader)) {}

    Result createFile(std::string_view) override { return FSRESULT(FsError_ReadOnly); }
    Result createDirectory(std::string_view) override { return FSRESULT(FsError_ReadOnly); }

    Result getEntryType(std::string_view path, EntryType& type) override {
        const Tree::Node* n;
        if (Result rc = tree_->find(path, n); R_FAILED(rc)) {
            return rc;
        }
        type = n->directory ? EntryType::Directory : EntryType::File;
        return 0;
    }

    Result openFile(std::string_view path, u32 mode, std::unique_ptr<File>& out) override {
        if (Result rc = checkOpenMode(mode); R_FAILED(rc)) {
            return rc;
        }
        const Tree::Node* n;
        if (Result rc = tree_->find(path, n); R_FAILED(rc)) {
            return rc;
        }
        if (n->directory) {
            return FSRESULT(FsError_NotAFile);
        }
        if ((mode & (OpenWrite | OpenAppend)) != 0) {
            return FSRESULT(FsError_ReadOnly);
        }
        out = std::make_unique<TreeFile>(tree_, n, reader_);
        return 0;
    }

    Result listDirectory(std::string_view path, std::vector<DirEntry>& out) override {
        const Tree::Node* n;
        if (Result rc = tree_->find(path, n); R_FAILED(rc)) {
            return rc;
        }
        if (!n->directory) {
            return FSRESULT(FsError_NotADirectory);
        }
        out.clear();
        out.reserve(n->children.size());
        for (size_t c : n->children) {
            const Tree::Node& child = tree_->node(c);
            out.push_back({child.name, child.directory ? EntryType::Directory : EntryType::File,
                           child.directory ? 0 : child.size});
        }
        return 0;
    }

    Result getFreeSpace(u64& bytes) override {
        bytes = 0;
        return 0;
    }

  private:
    std::shared_ptr<const Tree> tree_;
    TreeReader reader_;
};

} // namespace

std::shared_ptr<FileSystem> makeTreeFileSystem(std::shared_ptr<const Tree> tree, TreeReader reader) {
    return std::make_shared<TreeFileSystem>(std::move(tree), std::move(reader));
}

} // namespace hzn::os::media
