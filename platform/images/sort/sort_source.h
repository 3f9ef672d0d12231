// The bytes sort writes an image from: the image opened again (every byte as on disk, its parts joined),
// checked to be made of the parts check read, and where those bytes lie in its part files for the kernel to
// copy from. A source without pieces is read through memory, in increasing offsets only.
#pragma once
#include <string>
#include <vector>

#include "images/card/form_layout.h"
#include "images/check/check_verdict.h"
#include "images/output/copy_engine.h"
#include "images/reading/image_source.h"

namespace cardimages {

struct SortSource {
    ImageSource image;
    /// Where image.file()'s bytes lie in its part files (none: read it through memory).
    std::vector<SourcePiece> pieces;
    /// A hard link was made to its file: its change time is no longer the one read.
    bool linked = false;
};

/// Opens the image of `item` into `out`, which check found made of `parts`. False and why when it cannot be
/// opened or its parts are no longer those (names and sizes).
bool openSortSource(const CheckItem& item, const std::vector<ImagePart>& parts, SortSource& out,
                    std::string& why);

/// The pieces of a form laid out as `layout` says over a file whose bytes lie in `file`: the form's bytes
/// that are the file's own, in order; padding and blanked bytes lie in none.
std::vector<SourcePiece> formPieces(const FormLayout& layout, const std::vector<SourcePiece>& file);

} // namespace cardimages
