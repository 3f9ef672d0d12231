// Game card models: what sits in the card slot.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/fs_backend.h"

namespace hzn::os {

/// A game card as the card slot sees it: two raw storage partitions (0: the bytes before the secure area,
/// 1: the rest) and three file-system partitions (0 update, 1 normal, 2 secure).
class Card {
  public:
    virtual ~Card() = default;
    virtual std::string describe() const = 0;
    virtual u64 storageSize(u32 partition) const = 0; ///< 0 for a partition number other than 0 and 1.
    /// Reads dst.size() bytes at `off` of a storage partition; fails when the range is not inside it.
    virtual Result readStorage(u32 partition, u64 off, std::span<u8> dst) = 0;
    /// Opens a file-system partition (read-only); fails for an invalid partition header.
    virtual Result openFileSystem(u32 partition, std::shared_ptr<FileSystem>& out) = 0;
    virtual u32 updateTitleVersion() const { return 0; }
    virtual u64 updateTitleId() const { return 0; }
};

/// An image file (.xci), read with positioned reads. Returns null and a message in `err` when the file
/// cannot be opened or its card header is invalid; an invalid partition header only makes that partition
/// fail to mount.
std::shared_ptr<Card> openImageCard(const std::string& path, std::string& err);

/// A card directory: its update/, normal/ and secure/ subdirectories are the partitions' trees.
std::shared_ptr<Card> openCardDirectory(const std::string& path, std::string& err);

/// An image file or a card directory, whichever `path` is.
std::shared_ptr<Card> openCard(const std::string& path, std::string& err);

/// The built-in demo card: a valid image of a few tens of MiB built in memory, always the same bytes.
std::shared_ptr<Card> makeDemoCard();

/// A card whose bytes are computed from their offset: any size without disk or memory.
struct SyntheticFile {
    std::string path; ///< Normalised path inside the partition ("dir/name"); parents are implied.
    u64 size;
};
struct SyntheticCardLayout {
    u64 partition0Size = 0x10000;        ///< Storage partition 0 (at least 0x7200: header and certificate).
    u64 partition1Size = 0;              ///< Storage partition 1.
    std::vector<SyntheticFile> files[3]; ///< File-system partitions 0, 1, 2.
    u16 seed = 1; ///< Storage bytes are the pattern with this seed at their image offset.
};
std::shared_ptr<Card> makeSyntheticCard(const SyntheticCardLayout& layout);

/// The smallest and largest image a sound synthetic card has (makeSoundSyntheticCard).
constexpr u64 kSoundSyntheticMinSize = 1ull << 20;
/// The largest is the full image of a 32 GB card, 32 x 952 MiB: no card holds more.
constexpr u64 kSoundSyntheticMaxSize = 32 * (u64(1024 - 72) << 20);
/// A sound synthetic card of `size` bytes (a multiple of 0x200 between the two above): its headers over the
/// pattern of `seed` (syntheticCardHeaders), and file systems read from its image, so that the secure
/// partition's one file is the pattern its storage holds. Null and why for any other size.
std::shared_ptr<Card> makeSoundSyntheticCard(u64 size, u16 seed, std::string& err);

/// Bytes that a synthetic card's image holds in place of the pattern, at an image offset.
struct SyntheticHeader {
    u64 offset;
    std::vector<u8> bytes;
};
/// When its sizes can be a card's (partition 0 a multiple of 0x200 of at least 0xF600, partition 1 a
/// multiple of 0x200 of at least 0x200), a synthetic card's image carries the headers of a sound card over
/// the pattern, with the hashes of what they describe: the card header, a certificate at 0x7000, the root
/// partition header at 0xF000, empty update and normal partitions, and a secure partition at the secure area
/// start whose one file is the pattern behind its header. Empty for other sizes: the image is then the
/// pattern alone.
std::vector<SyntheticHeader> syntheticCardHeaders(const SyntheticCardLayout& layout);
/// Overwrites the bytes of `headers` that fall in [off, off + dst.size()) of the image.
void applySyntheticHeaders(const std::vector<SyntheticHeader>& headers, u64 off, std::span<u8> dst);

/// The byte pattern of synthetic content: byte `off` of a stream with `seed`. Every aligned 8-byte word,
/// little-endian, holds (seed << 48) | (off & 0xFFFFFFFFFFF8), so every region of every stream differs from
/// every other and any 8 aligned bytes tell the seed and the offset. Synthetic files use a seed derived from
/// their path (syntheticFileSeed); storage uses the card's seed at the image offset (partition 1 continues
/// at partition 0's size).
u8 syntheticByte(u16 seed, u64 off);
void fillSynthetic(u16 seed, u64 off, std::span<u8> dst);
u16 syntheticFileSeed(u32 partition, const std::string& path);

} // namespace hzn::os
