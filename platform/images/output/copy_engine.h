// The copy of a byte range of a source into a new file that is named only once complete, synced and checked
// (OutputFile): in the kernel (copy_file_range) from the files the source's bytes lie in, through memory
// where the kernel cannot or where a hasher wants the bytes as they go by; with the writeback started as it
// goes, so that the sync before naming has little left to wait for and the dirty pages stay few.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "images/reading/image_io.h"

namespace cardimages {

/// A stretch of the source that lies in a file: bytes [start, start + size) of the source are those from
/// `fileOffset` on of the file `fd` (which the caller keeps open).
struct SourcePiece {
    int fd = -1;
    std::uint64_t start = 0, size = 0, fileOffset = 0;
};

struct CopyRequest {
    /// What is read where the bytes go through memory.
    hzn::format::ByteSource* source = nullptr;
    /// The range of the source copied: the output is its `length` bytes.
    std::uint64_t offset = 0, length = 0;
    /// Where the source's bytes lie in files, in order and without gaps, for the kernel to copy from; none
    /// (or a range they do not cover) goes through memory.
    std::vector<SourcePiece> pieces;

    /// Fed with the bytes of [offset, offset + hashed), in order, by their source offset: through memory,
    /// as they are copied; with `readBack`, copied like the rest and read back from the output.
    std::function<void(std::uint64_t at, std::span<const std::uint8_t> bytes)> hash;
    std::uint64_t hashed = 0;
    bool readBack = false;
    /// Where set, with `readBack`: gives the buffer (of at most the bytes asked, none empty) that the bytes
    /// are read back into and then given to `hash` in, so that a hasher can take them without a copy.
    std::function<std::span<std::uint8_t>(size_t bytes)> hashBuffer;
    /// Run once every byte is written, before the output is named: false (and why) leaves it unnamed and
    /// removed. The place to compare a digest, or to see that the source did not change meanwhile.
    std::function<bool(std::string& why)> check;
    /// Told of every stretch written.
    std::function<void(std::uint64_t bytes)> progress;
};

/// How a copy ended; every outcome but Published leaves nothing of the copy under the output's name or a
/// temporary one (short of a SIGKILL: see OutputFile).
enum class CopyStep {
    Published, ///< complete, synced and named
    Create,    ///< the output file could not be created (`why`)
    Read,      ///< the source could not be read at `at` (through memory)
    Write,     ///< the output could not be written (`error`)
    Copy,      ///< the kernel copy failed for another reason than that it cannot copy (`error`)
    Shrank,    ///< the file of piece `piece` ended before its stretch did
    ReadBack,  ///< the output could not be read back (`error`)
    Check,     ///< the check said no (`why`)
    Publish,   ///< syncing or naming failed (`why`); `exists` when the name exists
};

struct CopyResult {
    CopyStep step = CopyStep::Published;
    std::uint64_t at = 0; ///< for Read: the source offset
    int error = 0;        ///< for Write, Copy and ReadBack: the errno value
    size_t piece = 0;     ///< for Shrank
    std::string why;      ///< for Create, Check and Publish
    bool exists = false;  ///< for Publish
    bool ok() const { return step == CopyStep::Published; }
};

/// The pieces of a source made of files one after the other, each from its start, with their sizes.
std::vector<SourcePiece> consecutivePieces(std::span<const int> fds, std::span<const std::uint64_t> sizes);

/// Copies ranges into new files. Once the kernel refuses to copy between two files (another file system,
/// a kernel or file system without copy_file_range), this engine copies the rest through memory without
/// asking again.
class CopyEngine {
  public:
    /// Copies `request`'s range into a new file in `place`, named `place.name` once published and never in
    /// place of a file that exists (`tempPrefix` begins the temporary name as OutputFile takes it).
    CopyResult copy(const CopyRequest& request, io::Place place, const std::string& tempPrefix);

  private:
    bool copyInto(int fd, const CopyRequest& r, CopyResult& res);

    bool kernelCopy_ = true;
    std::vector<std::uint8_t> buf_;
};

} // namespace cardimages
