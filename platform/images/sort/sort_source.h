// The bytes sort writes an image from: the image opened again (every byte as on disk, its parts joined),
// checked to be made of the parts check read, and where those bytes lie in its part files for the kernel to
// copy from. A source without pieces is read through memory, in increasing offsets only. An image inside an
// archive is its members' stream, read anew for each output, from an archive checked to be the one read.
#pragma once
#include <string>
#include <vector>

#include "images/card/form_layout.h"
#include "images/check/check_verdict.h"
#include "images/output/copy_engine.h"
#include "images/reading/image_source.h"

namespace cardimages {

struct SortSource {
    /// The image on disk (not opened for an image inside an archive).
    ImageSource image;
    /// Where image.file()'s bytes lie in its part files (none: read it through memory).
    std::vector<SourcePiece> pieces;
    /// A hard link was made to its file: its change time is no longer the one read.
    bool linked = false;
    /// Bytes in front of the card header: the key area, or 0.
    std::uint64_t keyArea = 0;
    /// For an image inside an archive: its members, and the archive's identity when checked.
    const ArchivedImage* archived = nullptr;
    PartIdentity archive;
};

/// Opens the image of `item` into `out`, which check found as `checked` says. False and why when it cannot
/// be opened or its parts are no longer those check read (names and sizes; for an archive, the archive's
/// device, inode, size and modification time).
bool openSortSource(const CheckItem& item, const ImageOutcome& checked, SortSource& out, std::string& why);

/// Whether the archive of `src` is still the file check read (device, inode, size, modification time);
/// else why not.
bool sameArchive(const SortSource& src, std::string& why);

/// The pieces of a form laid out as `layout` says over a file whose bytes lie in `file`: the form's bytes
/// that are the file's own, in order; padding and blanked bytes lie in none.
std::vector<SourcePiece> formPieces(const FormLayout& layout, const std::vector<SourcePiece>& file);

} // namespace cardimages
