// A card image on the host, as one file or as part files read as one byte range: the parts the tool writes
// on a FAT32 SD card ("game.xci", then "game.xci1", "game.xci2", ... up to the first missing number), the
// parts "name.xc0", "name.xc1", ... other dumpers write, or the parts "00", "01", ... of the folder form.
// The parts are opened from their directory, itself opened one component at a time, so that long paths
// work; each part is remembered as it was when opened, so that trimming can tell whether it changed since.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "images/reading/image_io.h"
#include "cardformat/byte_source.h"

namespace cardimages {

struct ImagePart {
    std::string path;
    std::uint64_t size = 0;
};

/// The size every part of a split image but the last holds, given its first part's: the same, but for the
/// parts this tool writes, whose first part ("game.xci") may run up to one chunk of 1 MiB past the
/// 2147483648 bytes of each part after it.
std::uint64_t fullPartSize(std::uint64_t firstPart);

/// How many of the part files `found` (the first part first, then those numbered after it) are one image:
/// every part but the last holds fullPartSize of the first; a part after a shorter one, or a part longer
/// than a full one, is left over from another dump, and so is every part after it.
size_t imagePartCount(const std::vector<ImagePart>& found);

/// Names the parts of `found` from `count` (imagePartCount) on as left over and says why ("game.xci3
/// follows game.xci2 of 10 bytes, shorter than a full part (2147483648 bytes): left over from another
/// dump"); "" when there are none.
std::string leftOverText(const std::vector<ImagePart>& found, size_t count);

/// How the parts of a split image are named after the first: `Numbered` "game.xci", "game.xci1", ...;
/// `Xc` "name.xc0", "name.xc1", ...; `Folder` "00", "01", ... in a directory of their own.
enum class PartNaming { Numbered, Xc, Folder };

/// The naming of the parts whose first part is the file `first`: Folder for "00", Xc for a name ending in
/// ".xc0", Numbered otherwise.
PartNaming namingOf(const std::string& first);

/// The file name of part `n` (0 is `first` itself) of an image whose first part is `first`.
std::string partFileName(PartNaming naming, const std::string& first, size_t n);

/// Whether `name` is the name of a part after the first of the image whose first part is `first` named
/// as `naming` says (game.xci1, ... after game.xci; name.xc1, ... after name.xc0; 01, ... after 00).
bool isPartOf(PartNaming naming, const std::string& first, const std::string& name);

/// When the file `name` of the directory `dir` is a part after the first of an image whose first part is
/// there beside it, with every part between (name.xc1 after name.xc0, 01 after 00, game.xci1 after
/// game.xci): that first part's name; else `name` itself. Of the namings that fit, the image with the
/// most parts before `name` is taken (game.xci12 is part 12 of game.xci when game.xci1 .. game.xci11 are
/// there).
std::string firstPartOf(int dir, const std::string& name);

/// `name` in the directory `dir` as a path: "" is the current directory (`name` alone).
std::string joinPath(const std::string& dir, const std::string& name);

/// The directory part of `path` as joinPath takes it ("" for a bare name, "/" for "/name"), and the last
/// component.
std::string dirOf(const std::string& path);
std::string baseOf(const std::string& path);

class SplitImage : public hzn::format::ByteSource {
  public:
    enum class Access { Read, ReadWrite };
    /// What a change to the files found: done, refused because a part is no longer as it was when opened,
    /// or failed (with the message saying why).
    enum class Outcome { Done, Changed, Failed };

    /// ReadWrite opens every part for writing too, for trimming in place.
    explicit SplitImage(Access access = Access::Read) : access_(access) {}

    /// Opens `path` and the part files beside it named as namingOf(the first part's file name) says, `path`
    /// being the first part or, when it is a later part beside its first (firstPartOf), any part. False and
    /// a message when `path` cannot be read or is not a regular file (a part file that cannot be opened is
    /// an error too).
    bool openSplit(const std::string& path, std::string& err);
    /// Opens exactly the parts `names` of the directory `dir` ("" is the current one), which must be named
    /// after the first as namingOf(names[0]) says; they are shown as joinPath(dir, name).
    bool openParts(const std::string& dir, const std::vector<std::string>& names, std::string& err);

    std::uint64_t size() const override { return size_; }
    /// A failed read is also kept: see readError.
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;
    /// The same read, safe from several threads at once (positioned reads of descriptors that stay open):
    /// it keeps nothing, and says in `why` why it failed ("" for a range outside the image).
    bool readShared(std::uint64_t off, std::span<std::uint8_t> dst, std::string& why) const;

    /// The parts the image is read from.
    const std::vector<ImagePart>& parts() const { return parts_; }
    /// The part files found after them that are left over from another dump (imagePartCount): opened and
    /// watched, never read.
    const std::vector<ImagePart>& leftOver() const { return leftOver_; }
    /// parts(), then leftOver(): every part file found, as partStat and partName index them.
    std::vector<ImagePart> partFiles() const;
    size_t fileCount() const { return files_.size(); }
    /// leftOverText of partFiles(): "" when no part is left over.
    std::string leftOverText() const;
    /// When the part after the last is missing but one of the few after it is there ("game.xci2" with no
    /// "game.xci1"): "game.xci1 is missing, though game.xci2 is there"; else "".
    std::string gapAfterLastPart() const;
    /// The first read that failed ("game.xci1: Input/output error"), or "" when none did. A check made over
    /// bytes that could not be read says nothing about the image.
    const std::string& readError() const { return readError_; }

    /// The image's directory and the file name of part file `i` (of partFiles()) in it.
    int dirFd() const { return place_.dir.get(); }
    const std::string& partName(size_t i) const { return files_[i].name; }
    PartNaming naming() const { return naming_; }
    /// The state of part `i` when it was opened (device, inode, size, modification and change times).
    const struct stat& partStat(size_t i) const { return files_[i].st; }
    /// The descriptor part `i` is read through.
    int partFd(size_t i) const { return files_[i].fd.get(); }

    /// Whether every part is still the file that was read under its name, with the size, modification and
    /// change times it had when opened, and no part file follows the last one: Done when so, else Changed
    /// or Failed with why.
    Outcome unchanged(std::string& why) const;

    /// Removes the last part (never the first) by its name once unchanged() holds, and makes the removal
    /// durable (the directory is synced). Refused while a part left over from another dump follows it:
    /// it would then be read as a part of the image.
    Outcome removeLastPart(std::string& why);
    /// Truncates the last part, through the descriptor that read it, once unchanged() holds, so that the
    /// image is `size` bytes long; then syncs it. Refused too while a part is left over.
    Outcome truncateTo(std::uint64_t size, std::string& why);

  private:
    struct File {
        io::UniqueFd fd;
        std::string name;
        struct stat st;
    };

    /// Opens the parts from `path`, the first, on: the names `names` when given, else every part up to the
    /// first missing number.
    bool openFrom(const std::string& path, PartNaming naming, const std::vector<std::string>* names,
                  std::string& err);
    /// How part `n` is shown: the first as the path it was opened by, the others beside it.
    std::string shownPart(size_t n) const;

    Access access_;
    PartNaming naming_ = PartNaming::Numbered;
    std::string shownFirst_;
    io::Place place_;
    std::vector<ImagePart> parts_;
    std::vector<ImagePart> leftOver_;
    std::vector<File> files_;           ///< The parts', then the left-over parts'.
    std::vector<std::uint64_t> starts_; ///< Image offset of each part.
    std::uint64_t size_ = 0;
    std::string readError_;
};

} // namespace cardimages
