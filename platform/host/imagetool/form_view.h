// Views of a card image in each of the forms it takes (image_forms.h), as byte sources whose bytes are
// computed on read from the image as it is on disk: cut at the valid data end, padded with 0xFF to the
// card's full image size, the certificate read as 0xFF, the key area left out. Nothing is written anywhere,
// so other programs can read a trimmed image as the full one. A view reads only its source, so it is as safe
// for reads from several threads at once as its source is.
#pragma once
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "host/imagetool/card_checks.h"
#include "host/imagetool/image_forms.h"

namespace hzn::host::imagetool {

/// What an image's forms are made from.
struct FormFacts {
    u64 fileSize = 0; ///< the image as it is on disk, key area included
    u64 keyArea = 0;  ///< 0, or the key area's size (kKeyAreaSize) in front of the card header
    u64 dataEnd = 0;  ///< the valid data end, counted from the card header
    u64 fullSize = 0; ///< the card's full image size (without a key area); 0 when the card has no known size
    bool trimmable = false;   ///< the image holds more than its data end
    bool paddable = false;    ///< the image holds all its data and less than its full size
    bool certificate = false; ///< the image holds a certificate that is not blank
};

/// The facts of an image analysed (`a`, made from the bytes past its key area) with a key area of `keyArea`
/// bytes in front. An image without a usable card header has no form but itself.
FormFacts formFacts(const CardAnalysis& a, u64 keyArea);

/// The forms of the image: as it is first, then each change and each combination of changes that applies
/// to it (never both trimmed and full), each in FormChange's order.
std::vector<std::vector<FormChange>> formsOf(const FormFacts& facts);

/// The image `file` (every byte as on disk) in the form `changes`, one of formsOf(facts).
class FormView : public format::ByteSource {
  public:
    FormView(format::ByteSource& file, const FormFacts& facts, std::vector<FormChange> changes);

    u64 size() const override { return size_; }
    /// Reads the bytes of the file that the form keeps, and makes the rest 0xFF; false when the range lies
    /// outside the view or the file cannot be read.
    bool readAt(u64 off, std::span<u8> dst) override;

    const std::vector<FormChange>& changes() const { return changes_; }

  private:
    format::ByteSource& file_;
    std::vector<FormChange> changes_;
    u64 skip_ = 0;   ///< the file's offset of the view's first byte
    u64 stored_ = 0; ///< the view's bytes [0, stored_) are the file's; the rest is padding
    u64 size_ = 0;
    u64 blankFrom_ = 0, blankTo_ = 0; ///< the view's bytes read as 0xFF (the certificate), when blanked
};

/// `size` bytes of `source` from `offset`: a file of a partition.
class SliceView : public format::ByteSource {
  public:
    SliceView(format::ByteSource& source, u64 offset, u64 size)
        : source_(source), offset_(offset), size_(size) {}

    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override;

  private:
    format::ByteSource& source_;
    u64 offset_, size_;
};

} // namespace hzn::host::imagetool
