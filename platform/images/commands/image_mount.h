// `carddump mount IMAGE DIR [--foreground]`: a read-only file system (FUSE) holding PARTITION/FILE for every
// file of the card, and image/ with the image in each of its forms, their bytes computed on read.
#pragma once
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "images/card/card_checks.h"
#include "images/card/form_view.h"

namespace cardimages {

/// The directory that holds the image's forms.
inline constexpr const char* kFormsDir = "image";

/// "game.xci" for the image as it is, "game (trimmed).xci", "game (full, certificate blanked).xci", ...:
/// `base` with the form's name, then `extension`.
std::string formFileName(const std::string& base, const std::vector<FormChange>& changes,
                         const std::string& extension);

/// What the file system holds: directories and files by path ("/", "/image", "/secure/program.dat"), each
/// file a view of the image. Reading a file is as safe from several threads at once as the image is.
class MountTree {
  public:
    struct Node {
        bool dir = false;
        std::vector<std::string> children;              ///< a directory's entries, in the order listed
        std::unique_ptr<hzn::format::ByteSource> bytes; ///< a file's bytes
        /// The image's offset of the file's bytes [off, off + len) when they are the image's as they are
        /// (not padding, not blanked); nothing otherwise.
        std::function<std::optional<std::uint64_t>(std::uint64_t off, std::uint64_t len)> imageOffset;
        /// Whether the file's bytes [off, off + len) are all padding (0xFF); unset for a file without any.
        std::function<bool(std::uint64_t off, std::uint64_t len)> padding;
    };

    /// The tree of the image `file` (every byte as on disk), at `imageName` (its path as given), with a
    /// key area of `keyArea` bytes, analysed as `a` (offsets past the key area). Every name left out is
    /// said in `leftOut`, one line each.
    MountTree(hzn::format::ByteSource& file, const std::string& imageName, std::uint64_t keyArea,
              const CardAnalysis& a, std::vector<std::string>& leftOut);

    /// The node at `path`, or null.
    const Node* find(const std::string& path) const;

  private:
    Node& add(const std::string& parent, const std::string& name, bool dir);

    hzn::format::ByteSource& file_;
    std::unique_ptr<SliceView> card_; ///< the bytes past the key area: what the analysis counts in
    std::map<std::string, Node> nodes_;
};

/// Runs `carddump mount`: mounts, then serves reads until a signal (SIGINT, SIGTERM, SIGHUP) or an unmount
/// of DIR ends it, in the background unless `foreground`. Status 0 once unmounted; 1 not a card image, or
/// FUSE cannot mount here; 2 the image or DIR cannot be used (DIR not empty, or not a directory).
int runMount(const std::string& image, const std::string& dir, bool foreground, std::ostream& out,
             std::ostream& err);

} // namespace cardimages
