// The files of a card image as `ls` and `extract` see them: the image opened and its headers read, the
// partitions and files a command line names, where each file's bytes lie in the image file, and the checks
// that vouch for them: the card header and root header, the partition's header, the file's hashed region.
#pragma once
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "images/card/card_checks.h"
#include "images/reading/image_source.h"

namespace cardimages {

/// What a file or partition's entry says of itself: its hashed region (an index into the analysis'
/// regions) when it is hashed, the failed checks that keep it from being hashed, and whether a check of
/// its own passed without a hash (a partition image's header, which nothing hashes).
struct EntryChecks {
    std::optional<size_t> region;
    std::vector<Check> failed;
    bool passed = false;
};

struct ContentFile {
    const FileInfo* info = nullptr;
    std::uint64_t fileOffset =
        0; ///< Where its data begins in the image file: on a key-area image, past the key area.
    EntryChecks checks;
};

struct ContentPartition {
    const PartitionInfo* info = nullptr;
    std::uint64_t fileOffset = 0;
    EntryChecks checks;
    std::vector<ContentFile> files; ///< The files selected, in the partition's order.
};

/// Whether `name` may be created as a file or directory of its own in a directory: not empty, ".", "..",
/// longer than 255 bytes, holding "/", NUL or a control character (C0, DEL or C1: see
/// cli::holdsControlCharacter). False and why otherwise.
bool plainFileName(const std::string& name, std::string& why);

class ImageContents {
  public:
    /// Opens the image in any form it is stored in (split, with a key area, a partition image) and reads
    /// its headers. 0; 2 when it cannot be read; 1 when it is not a card or partition image. The reason is
    /// written to `err`.
    int open(const std::string& path, std::ostream& err);
    /// Takes the analysis `a` of the image `path` read elsewhere (once, as a stream), whose parts are `parts`
    /// and whose card starts after `keyArea` bytes: select() and the entries' offsets work on it, and file()
    /// and card() are not read.
    void adopt(const std::string& path, CardAnalysis a, std::uint64_t keyArea, std::vector<ImagePart> parts);

    /// Selects the partitions ("secure") and files ("secure/program.dat") named, each once, in the image's
    /// order; every file of every partition when `names` is empty. False, with the name that selects
    /// nothing and why, otherwise.
    bool select(const std::vector<std::string>& names, std::string& err);

    const std::string& path() const { return path_; }
    /// Every byte of the image file as on disk.
    SplitImage& file() { return src_.file(); }
    /// The card's bytes: the image file past its key area.
    hzn::format::ByteSource& card() { return src_.card(); }
    std::uint64_t keyArea() const { return adopted_ ? adoptedKeyArea_ : src_.keyArea(); }
    /// The image's part files (with their sizes).
    const std::vector<ImagePart>& parts() const { return adopted_ ? adoptedParts_ : src_.parts(); }
    const CardAnalysis& analysis() const { return a_; }
    const std::vector<ContentPartition>& selected() const { return selected_; }

    /// The root header's hashed region (an index into the analysis' regions), when it has one.
    std::optional<size_t> rootRegion() const;
    /// The hashed regions the selected entries rest on, by index: the root header's and the selected
    /// partitions' headers; with `files`, the selected files' as well.
    std::vector<size_t> regionsToCheck(bool files) const;

  private:
    /// Fills regionsOf_ and checksOf_, so that finding an entry's checks does not go over all of them.
    void indexChecks();
    EntryChecks checksOf(const std::string& what, std::uint64_t offset, std::uint64_t size) const;
    ContentPartition partitionEntry(const PartitionInfo& p) const;
    ContentFile fileEntry(const PartitionInfo& p, const FileInfo& f) const;

    std::string path_;
    ImageSource src_;
    CardAnalysis a_;
    /// The indexes of the analysis' regions and checks, by what they name.
    std::unordered_map<std::string, std::vector<size_t>> regionsOf_, checksOf_;
    std::vector<ContentPartition> selected_;
    bool adopted_ = false;
    std::uint64_t adoptedKeyArea_ = 0;
    std::vector<ImagePart> adoptedParts_;
};

/// The results of hashed regions, by their index in the analysis.
using RegionResults = std::map<size_t, Check>;

/// Hashes the regions `indexes` of the card by reading them.
RegionResults checkRegions(ImageContents& c, const std::vector<size_t>& indexes);

/// Every verdict on what is selected: the card's own (its header, its root header), then each selected
/// partition's, and each selected file's. An entry fails when any of its checks failed, or its hashed
/// region failed or was not hashed.
struct Verdicts {
    std::vector<Check> card;
    std::vector<Check> partitions;
    std::vector<std::vector<Check>> files; ///< Per selected partition.

    std::vector<const Check*> failed() const;
    size_t count() const;
    /// "all 12 checks passed", "2 of 12 checks failed: root secure/program.dat".
    std::string summary() const;
};

Verdicts verdictsOf(const ImageContents& c, const RegionResults& results);

/// "12 files", "1 file".
std::string countOf(size_t n, const char* one, const char* many);

} // namespace cardimages
