// Views of a card image in each of the forms it takes (image_forms.h), as byte sources whose bytes are
// computed on read from the image as it is on disk: cut at the valid data end, padded with 0xFF to the
// card's full image size, the certificate read as 0xFF, the key area left out. Nothing is written anywhere,
// so other programs can read a trimmed image as the full one. A view reads only its source, so it is as safe
// for reads from several threads at once as its source is.
#pragma once
#include <vector>

#include "cardformat/byte_source.h"
#include "images/card/image_forms.h"

namespace cardimages {

/// The image `file` (every byte as on disk, a key area of `keyArea` bytes in front of the card header) in
/// the form `changes` of `size` bytes: the file's bytes from the start (or from the key area's end when it
/// is removed), then 0xFF up to `size`; with the certificate blanked, its bytes read as 0xFF too.
class FormView : public hzn::format::ByteSource {
  public:
    FormView(hzn::format::ByteSource& file, u64 keyArea, std::vector<FormChange> changes, u64 size);

    u64 size() const override { return size_; }
    /// False when the range lies outside the view or the file cannot be read.
    bool readAt(u64 off, std::span<u8> dst) override;

    const std::vector<FormChange>& changes() const { return changes_; }

  private:
    hzn::format::ByteSource& file_;
    std::vector<FormChange> changes_;
    u64 size_;
    u64 skip_ = 0;                    ///< the file's offset of the view's first byte
    u64 stored_ = 0;                  ///< the view's bytes [0, stored_) are the file's; the rest is padding
    u64 blankFrom_ = 0, blankTo_ = 0; ///< the view's bytes read as 0xFF (the certificate), when blanked
};

/// `size` bytes of `source` from `offset`: a file of a partition.
class SliceView : public hzn::format::ByteSource {
  public:
    SliceView(hzn::format::ByteSource& source, u64 offset, u64 size)
        : source_(source), offset_(offset), size_(size) {}

    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override;

  private:
    hzn::format::ByteSource& source_;
    u64 offset_, size_;
};

} // namespace cardimages
