// Where a form's bytes come from (image_forms.h): the one definition that the digests check computes and the
// bytes mount serves both follow.
#pragma once
#include <cstdint>
#include <vector>

#include "images/card/image_forms.h"

namespace cardimages {

/// A form of `size` bytes of an image file: its bytes [0, stored) are the file's from `skip` on, except that
/// [blankFrom, blankTo) (the certificate, when blanked; empty otherwise) reads as 0xFF; its bytes from
/// `stored` to `size` are 0xFF padding. Offsets are the form's, but `skip`.
struct FormLayout {
    std::uint64_t skip = 0;
    std::uint64_t stored = 0;
    std::uint64_t blankFrom = 0, blankTo = 0;
    std::uint64_t size = 0;

    /// How many bytes of 0xFF follow the stored part.
    std::uint64_t padding() const { return size - stored; }
    /// Whether the form's bytes [off, off + len) are the file's, unchanged (none padding, none blanked).
    bool fileBytes(std::uint64_t off, std::uint64_t len) const {
        return off <= stored && len <= stored - off &&
               (blankFrom >= blankTo || off + len <= blankFrom || off >= blankTo);
    }
    /// Whether the form's bytes [off, off + len) are all padding.
    bool paddingBytes(std::uint64_t off, std::uint64_t len) const {
        return off >= stored && off <= size && len <= size - off;
    }
};

/// The layout of the form `changes` of `size` bytes of an image file of `fileSize` bytes, `keyArea` bytes
/// of which lie in front of the card header: the file from its start, or from the key area's end when
/// that is removed, up to `size` or the file's end; the certificate's 0x200 bytes blanked when asked for.
FormLayout formLayout(std::uint64_t keyArea, const std::vector<FormChange>& changes, std::uint64_t size,
                      std::uint64_t fileSize);

} // namespace cardimages
