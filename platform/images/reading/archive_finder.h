// Finding the card images inside a zip or 7z archive, as a walk finds them in a directory: a member is an
// image when its first bytes say so (or it is one a walk would take for a dump whatever its bytes), and the
// split parts of one image stored as members (game.xci + game.xci1.., name.xc0.., a folder's 00, 01..) join
// in part order. Member names are raw bytes, only ever shown (escaped), never used as paths to write.
#pragma once
#include <string>
#include <vector>

#include "images/reading/member_stream.h"

namespace cardimages {

/// The most bytes of member names one archive's listing keeps.
constexpr size_t kMaxArchiveNameBytes = 16u << 20;

/// A member of an archive that holds no image, and why.
struct SkippedMember {
    std::string path; ///< ARCHIVE/MEMBER
    std::string reason;
};

struct ArchiveListing {
    std::string format;                ///< "zip" or "7z"
    std::vector<ArchivedImage> images; ///< sorted by their path
    std::vector<SkippedMember> skipped;
};

enum class ListResult { Listed, NotArchive, Failed };

/// Lists the images of the file `path` when its bytes are a zip or 7z archive. Failed (with `err`, which
/// names the path) when it is one but its headers cannot be read, or hold more than the bounds allow.
ListResult listArchive(const std::string& path, ArchiveListing& out, std::string& err);

/// The same for a file given: NotArchive too when its first bytes hold an image; Failed too when they
/// cannot be read.
ListResult givenArchive(const std::string& path, ArchiveListing& out, std::string& err);

/// `path` read as ARCHIVE/MEMBER when no file is at `path` and a leading part of it is a zip or 7z archive
/// holding MEMBER (the first part of an image, or a later part, which stands for that image; a member that
/// is no image by its bytes is taken as given). Failed with `err` when the archive is there but cannot be
/// read or holds no such member; NotArchive when no leading part of `path` is an archive.
ListResult givenMember(const std::string& path, ArchivedImage& out, std::string& err);

} // namespace cardimages
