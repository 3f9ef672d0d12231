// Finding the card images among the paths a user gives: a file is an image as it is (with its parts); a
// directory is walked, and the images in it are told by their bytes, whatever their names. The parts of a
// split image (game.xci1.., name.xc1.., the 00, 01.. of a folder) are found with their first part, never
// as images of their own.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "images/reading/image_source.h"
#include "images/reading/member_stream.h"

namespace cardimages {

/// Directories nested deeper than this below a given directory are not walked (an error says so).
constexpr size_t kMaxWalkDepth = 128;

/// A file of a walked directory that is not an image, and why (shown escaped).
struct SkippedFile {
    std::string path;
    std::string reason;
};

struct FoundImages {
    std::vector<ImageLocation>
        images;                       ///< In the order of the paths given, sorted by name within a directory.
    std::vector<SkippedFile> skipped; ///< Files of the walked directories that are not images, in that order.
    /// The images found inside the walk's archives (zip, 7z; told by their bytes), each with the count of
    /// `images` found before it, which places it among them.
    std::vector<std::pair<size_t, ArchivedImage>> archived;
    /// What could not be read ("PATH: cannot open: ..."), the paths as raw bytes (shown escaped).
    std::vector<std::string> errors;
};

/// The files given to a command, as images: a part after the first, given beside its first part, stands for
/// that image (firstPartOf), which is taken once however many of its parts are given.
class GivenImages {
  public:
    /// The path the file `path` is read as: its own, or its first part's when it is a later part; nullopt
    /// when that image was taken already through another of its parts. A path that cannot be examined is
    /// taken as it is: reading it says why.
    std::optional<std::string> take(const std::string& path);
    /// The same for the file `name` of the directory `dir`: the name of the first part it is read as.
    std::optional<std::string> take(int dir, const std::string& name);

  private:
    /// The first parts (device and inode) of the images taken by their own path and by a later part's.
    std::set<std::pair<dev_t, ino_t>> byPath_, byPart_;
};

/// Whether a file of a walk whose first bytes hold no image is still a dump to report as damaged: its name
/// is a first part's (".xci" or ".xc0", any case; `folder`: the parts 00 and 01 of the folder form), or its
/// size is a card's full image size (with or without a key area in front).
bool looksLikeDump(const std::string& name, std::uint64_t size, bool folder, size_t parts);

/// Why a regular file whose first bytes `head` (of `size` bytes in all) hold no image is skipped.
std::string notImageReason(std::span<const std::uint8_t> head, std::uint64_t size);

/// Walks `paths`: a file (or a link to one) is an image, its parts probed beside it (a later part stands for
/// its first, as GivenImages takes them); a directory (links to them included, as given) is walked
/// recursively without following links to directories, taking the files whose first bytes hold a card
/// header (at 0x100, or at 0x1100 behind a key area) or a partition header (at 0); a directory whose part 00
/// holds one is an image in the folder form. A file whose bytes are a zip or 7z archive holding images gives
/// those (listArchive), and its other members are skipped. A file one would take for a dump whatever its
/// bytes (see looksLikeDump) is an image too, whose checks then say what is wrong with it. Reads at most
/// kSniffSize bytes of each file.
FoundImages findImages(const std::vector<std::string>& paths);

} // namespace cardimages
