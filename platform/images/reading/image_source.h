// One card image in whatever form it takes on disk: a single file or split parts (each naming SplitImage
// reads), with or without the card's key area in front, or a partition image (one partition header and its
// files, no card header). The form is told by the bytes: the card header's magic at 0x100, or at 0x1100
// behind a key area; a partition header's magic at 0.
#pragma once
#include <sys/stat.h>

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "images/card/card_checks.h"
#include "images/reading/image_io.h"
#include "images/reading/split_image.h"

namespace cardimages {

/// Where an image is: `path` as output shows it (as given, or as a walk found it: the first part's path,
/// or the folder's for the folder form), `dir` the directory holding the parts ("" is the current one),
/// `parts` their file names in order. Names come from the disk: raw bytes, escaped only when shown.
struct ImageLocation {
    std::string path;
    std::string dir;
    std::vector<std::string> parts;
};

/// The bytes read to tell an image's form from its first bytes: enough for the card header behind a key
/// area.
constexpr std::uint64_t kSniffSize = 0x1200;

/// What the first bytes of a file say it is: a card image (`keyArea` 0 or kKeyAreaSize), a partition
/// image, or nothing known (false).
bool sniffImage(std::span<const std::uint8_t> head, ImageKind& kind, std::uint64_t& keyArea);

/// Opens the directory of `path` into `place` and stats `path` itself (following links). False and a
/// message ("PATH: cannot open: ...") otherwise.
bool statPath(const std::string& path, io::Place& place, struct stat& st, std::string& err);

/// The bytes of another source from `offset` on: the card of an image with a key area in front.
class OffsetSource : public hzn::format::ByteSource {
  public:
    OffsetSource(hzn::format::ByteSource& base, std::uint64_t offset) : base_(base), offset_(offset) {}
    std::uint64_t size() const override { return base_.size() > offset_ ? base_.size() - offset_ : 0; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

  private:
    hzn::format::ByteSource& base_;
    std::uint64_t offset_;
};

class ImageSource {
  public:
    ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    /// Opens the image `path`: a file with the parts beside it (game.xci1, ... or name.xc1, ... after
    /// name.xc0), or a directory holding the parts 00, 01, ...; a later part beside its first part opens
    /// that image. Parts left over from another dump are not read (file().leftOver()). False and a message
    /// when it cannot be opened or its first bytes cannot be read.
    bool open(const std::string& path, std::string& err);
    /// Opens exactly the parts `where` names.
    bool open(const ImageLocation& where, std::string& err);

    /// Every byte as on disk, key area included.
    SplitImage& file() { return file_; }
    /// The card: the image past its key area, or file() itself.
    hzn::format::ByteSource& card() {
        return keyArea_ ? static_cast<hzn::format::ByteSource&>(view_) : file_;
    }
    /// 0, or kKeyAreaSize when a key area precedes the card header.
    std::uint64_t keyArea() const { return keyArea_; }
    ImageKind kind() const { return kind_; }
    const std::vector<ImagePart>& parts() const { return file_.parts(); }
    const ImageLocation& location() const { return where_; }

  private:
    /// Tells the form from the first bytes, once the parts are open.
    bool detect(std::string& err);

    SplitImage file_;
    OffsetSource view_{file_, hzn::format::kKeyAreaSize};
    ImageLocation where_;
    std::uint64_t keyArea_ = 0;
    ImageKind kind_ = ImageKind::Card;
};

/// What the image holds and claims: analyzeCard on card() for a card image; for a partition image one
/// partition named "partition" with its files and their hashed regions. Offsets are in card(); in the
/// file they lie keyArea() further on. False only when the image cannot be read at all.
bool analyzeImage(ImageSource& src, CardAnalysis& out, std::string& err);

/// Says on `err` which part files beside the image `path` are left over from another dump and not read
/// ("carddump: warning: PATH: ... left over from another dump; not read"), when any are.
void warnLeftOver(const std::string& path, const SplitImage& file, std::ostream& err);

/// On an incomplete card, names in its "size" check the part missing between those there (see
/// SplitImage::gapAfterLastPart).
void noteMissingPart(const SplitImage& file, CardAnalysis& a);

} // namespace cardimages
