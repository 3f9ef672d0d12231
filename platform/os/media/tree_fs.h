// A read-only file system over a tree held in memory, for the file-system partitions of cards. What a
// file's bytes are is up to the card: the tree keeps a size and a reference per file.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "os/fs_backend.h"

namespace hzn::os::media {

class Tree {
  public:
    struct Node {
        std::string name;
        bool directory = false;
        u64 size = 0;
        u64 ref = 0;                  ///< Files: the card's reference to the content.
        std::vector<size_t> children; ///< Directories: in the order they were added.
        std::map<std::string, size_t> byName;
    };

    Tree();
    /// Adds a file at a normalised path, its parent directories implied. False and why when the path is
    /// invalid or already taken (also by a directory, or when a parent is a file).
    bool addFile(std::string_view path, u64 size, u64 ref, std::string& why);
    /// The node at a normalised path, or a failure result.
    Result find(std::string_view path, const Node*& out) const;
    const Node& node(size_t i) const { return nodes_[i]; }

  private:
    Result lookup(const std::vector<std::string_view>& comps, size_t& out) const;
    std::vector<Node> nodes_;
};

/// Reads dst.size() bytes at `off` of the file with reference `ref`; the range lies inside the file.
using TreeReader = std::function<Result(u64 ref, u64 off, std::span<u8> dst)>;

/// Serves a tree read-only: creating, writing or resizing anything fails with FsError_ReadOnly.
std::shared_ptr<FileSystem> makeTreeFileSystem(std::shared_ptr<const Tree> tree, TreeReader reader);

} // namespace hzn::os::media
