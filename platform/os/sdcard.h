// The SD card.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "os/fs_backend.h"

namespace hzn::os {

struct SdCardOptions {
    bool fat32 = false; ///< No file grows past 4294967295 bytes.
    s64 freeBytes = -1; ///< Free space; -1 for what the backing store has. Writes beyond are short.
};

/// The SD card as a file system with its options, backed by a host directory or by memory.
class SdCard : public FileSystem {
  public:
    virtual SdCardOptions& options() = 0;
};

/// A host directory as the SD card's root (created when missing). Every path stays inside the root: no
/// escape through "..", absolute names or links; long paths work wherever the root lies.
std::shared_ptr<SdCard> openHostSdCard(const std::string& root, std::string& err);

/// An SD card in memory, for tests. Content that repeats the synthetic pattern (card.h) is stored as a
/// reference to it, so multi-GiB files take almost no memory.
class MemorySdCard : public SdCard {
  public:
    /// Whole content of a file, for small files in tests.
    virtual bool readWhole(const std::string& path, std::vector<u8>& out) = 0;
    /// Size of a file, or -1 when it does not exist.
    virtual s64 fileSize(const std::string& path) = 0;
    /// How a file's content is stored: runs of literal bytes and runs of the synthetic pattern.
    struct Extent {
        u64 fileOffset;
        u64 length;
        bool pattern; ///< true: bytes are fillSynthetic(seed, sourceOffset, length)
        u16 seed;
        u64 sourceOffset;
    };
    /// The file's extents in order, adjacent pattern runs that continue each other merged into one.
    virtual std::vector<Extent> extents(const std::string& path) = 0;
};
std::shared_ptr<MemorySdCard> makeMemorySdCard();

} // namespace hzn::os
