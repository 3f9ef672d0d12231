// Reading zip and 7z archives (libarchive): an archive told by its bytes, its members' headers in the order
// it stores them, and one member's bytes as they are decompressed. Every read of the archive's file goes
// through the host file calls (image_io), which count them.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "images/reading/image_io.h"

struct archive;

namespace cardimages {

/// The most bytes a member may state, or decompress to, and the most the parts of one image in an archive
/// may state together: more than any card image (32 GiB) and its key area.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t(64) << 30;
/// The most members read from one archive's headers.
constexpr size_t kMaxArchiveMembers = 65536;

/// What a member's header says.
struct MemberHeader {
    std::string name;       ///< as stored: raw bytes, shown escaped only
    std::uint64_t size = 0; ///< as stated
    bool sized = false;     ///< the header states a size
    bool regular = false;   ///< a file (not a directory or a link)
    bool encrypted = false; ///< its data or its header is encrypted
};

class ArchiveReader {
  public:
    ArchiveReader();
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    enum class Opened { Archive, NotArchive, Failed };
    /// Opens the file `path` and tells whether its bytes are a zip or a 7z archive. Failed (with `err`,
    /// "PATH: ...") when it cannot be read, or is one of them but cannot be read as one.
    Opened open(const std::string& path, std::string& err);

    /// The next member's header: 1, 0 past the last one, -1 on an error (`err`, without the path).
    int next(MemberHeader& h, std::string& err);

    /// The next bytes of the current member: their count, 0 at its end, -1 on an error (`err`). At the end
    /// `checksum` holds "" or what the archive's own checksum of the member says of bytes that differ.
    long read(std::span<std::uint8_t> dst, std::string& err, std::string& checksum);

    /// "zip" or "7z".
    const char* formatName() const;
    /// The archive file's status (for its identity), as io::stat gives it: 0 or the errno value.
    int statFile(struct stat& st) const { return io::stat(fd_.get(), st); }
    /// Bytes read from the archive's file so far.
    std::uint64_t fileBytesRead() const { return fileRead_; }

  private:
    static long readCallback(archive*, void* self, const void** buf);
    static std::int64_t seekCallback(archive*, void* self, std::int64_t off, int whence);
    static std::int64_t skipCallback(archive*, void* self, std::int64_t n);

    struct Free {
        void operator()(archive* a) const;
    };
    std::unique_ptr<archive, Free> a_;
    io::UniqueFd fd_;
    std::uint64_t size_ = 0, pos_ = 0, fileRead_ = 0;
    std::string buf_;
    int readErrno_ = 0;
    // The current member's block being taken.
    const std::uint8_t* block_ = nullptr;
    size_t blockLeft_ = 0;
    bool blockEnd_ = false;
    bool entered_ = false; ///< a member's header was read
    std::uint64_t memberAt_ = 0;
    std::string checksum_;
};

} // namespace cardimages
