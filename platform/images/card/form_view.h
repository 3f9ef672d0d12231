// Views of a card image in each of the forms it takes (image_forms.h), as byte sources whose bytes are
// computed on read from the image as it is on disk: cut at the valid data end, padded with 0xFF to the
// card's full image size, the certificate read as 0xFF, the key area left out. Nothing is written anywhere,
// so other programs can read a trimmed image as the full one. A view reads only its source, so it is as safe
// for reads from several threads at once as its source is.
#pragma once
#include <optional>
#include <vector>

#include "cardformat/byte_source.h"
#include "cardformat/source_views.h"
#include "images/card/form_layout.h"

namespace cardimages {

/// The image `file` (every byte as on disk, a key area of `keyArea` bytes in front of the card header) in
/// the form `changes` of `size` bytes, laid out as formLayout says: the file's bytes from the start (or from
/// the key area's end when it is removed), then 0xFF up to `size`; with the certificate blanked, its bytes
/// read as 0xFF too.
class FormView : public hzn::format::ByteSource {
  public:
    FormView(hzn::format::ByteSource& file, std::uint64_t keyArea, std::vector<FormChange> changes,
             std::uint64_t size);

    std::uint64_t size() const override { return size_; }
    /// False when the range lies outside the view or the file cannot be read.
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

    const std::vector<FormChange>& changes() const { return changes_; }
    const FormLayout& layout() const { return layout_; }
    /// The file's offset of the view's bytes [off, off + len) when they are the file's as they are (none
    /// padding or blanked); nothing otherwise.
    std::optional<std::uint64_t> fileOffset(std::uint64_t off, std::uint64_t len) const;
    /// Whether the view's bytes [off, off + len) are all padding (0xFF past the file's bytes).
    bool padding(std::uint64_t off, std::uint64_t len) const { return layout_.paddingBytes(off, len); }

  private:
    hzn::format::ByteSource& file_;
    std::vector<FormChange> changes_;
    std::uint64_t size_;
    FormLayout layout_;
};

using hzn::format::SliceView;

} // namespace cardimages
