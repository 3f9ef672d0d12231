// What the file-system service serves a file system from: the SD card, or a partition of a game card.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/result.h"
#include "hzn/types.h"

namespace hzn::os {

enum class EntryType : u8 { Directory = 0, File = 1 };

struct DirEntry {
    std::string name;
    EntryType type;
    u64 size; ///< Files only.
};

/// An open file. Offsets are absolute; a file has no position of its own.
class File {
  public:
    virtual ~File() = default;
    /// Reads up to dst.size() bytes at `off`; `got` is the count (0 at or past the end).
    virtual Result read(u64 off, std::span<u8> dst, u64& got) = 0;
    /// Writes at `off`, growing the file as needed. `written` is the count that landed, also when the
    /// result is a failure (a full SD card, the FAT32 size limit): a short write.
    virtual Result write(u64 off, std::span<const u8> src, u64& written) = 0;
    virtual Result getSize(u64& size) = 0;
    virtual Result setSize(u64 size) = 0;
    virtual Result flush() { return 0; }
};

enum OpenMode : u32 { OpenRead = 1, OpenWrite = 2, OpenAppend = 4 };

/// FsError_InvalidOpenMode unless `mode` is OpenMode bits and has OpenRead or OpenWrite among them.
inline Result checkOpenMode(u32 mode) {
    if ((mode & ~u32(OpenRead | OpenWrite | OpenAppend)) != 0 || (mode & (OpenRead | OpenWrite)) == 0) {
        return FSRESULT(FsError_InvalidOpenMode);
    }
    return 0;
}

/// A tree of directories and files. Every path handed in is normalised: "" is the root, any other path is
/// its components joined by single "/", none of them empty, "." or "..".
class FileSystem {
  public:
    virtual ~FileSystem() = default;
    /// Creates an empty file; fails with FsError_PathAlreadyExists when the path exists.
    virtual Result createFile(std::string_view path) = 0;
    /// Creates a directory; fails with FsError_PathAlreadyExists when the path exists.
    virtual Result createDirectory(std::string_view path) = 0;
    /// Deletes a file (never a directory: FsError_NotAFile). Read-only file systems refuse.
    virtual Result deleteFile(std::string_view) { return FSRESULT(FsError_ReadOnly); }
    virtual Result getEntryType(std::string_view path, EntryType& type) = 0;
    /// Opens an existing file (OpenRead / OpenWrite bits).
    virtual Result openFile(std::string_view path, u32 mode, std::unique_ptr<File>& out) = 0;
    /// Lists a directory's entries in the file system's own order, without "." and "..".
    virtual Result listDirectory(std::string_view path, std::vector<DirEntry>& out) = 0;
    virtual Result getFreeSpace(u64& bytes) = 0;
};

} // namespace hzn::os
