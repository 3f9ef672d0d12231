// Image cards: an image file read with positioned reads, or image bytes in memory.
#include "os/media/card_image.h"

#include "cardformat/card_header.h"
#include "cardformat/card_partitions.h"
#include "hostfiles/host_path.h"
#include "os/media/tree_fs.h"

namespace hzn::os::media {

using format::ByteSource;
using format::CardHeader;
using format::hexString;
using format::MemorySource;
using format::parseCardHeader;
using format::PartitionEntry;
using format::PartitionHeader;

namespace {

// The position of a name is the partition's index in partitions_, so the order matters.
const char* const kPartitionNames[3] = {"update", "normal", "secure"};

class ImageCard : public CardModel {
  public:
    // The base class is initialized first and gets a copy of src; only then is src moved into
    // src_. Mounting waits for the constructor body because it needs both src_ and header_.
    ImageCard(std::shared_ptr<ByteSource> src, std::string description, const CardHeader& header,
              UpdateInfo update)
        : CardModel(std::move(description), src, header.secureAreaOffset(), update), src_(std::move(src)),
          header_(header) {
        mountPartitions();
    }

  private:
    // For failures of the root header, without which none of the three partitions can be found.
    void failAll(const std::string& why) {
        for (CardPartition& p : partitions_) {
            p.result = FSRESULT(FsError_InvalidPartitionHeader);
            p.problem = why;
        }
    }

    // Fills partitions_ from the image's root header. Failures are recorded in the partition's
    // result and problem rather than returned, so the card still opens and its other partitions
    // stay usable.
    void mountPartitions() {
        format::CardPartitions walk(*src_, header_);
        // This case is reported apart from other root failures so that the message can give the
        // offset and size the card header claims.
        if (walk.state() == format::CardPartitions::RootState::Outside) {
            failAll("root partition header (offset " + hexString(header_.rootOffset) + ", size " +
                    hexString(header_.rootSize) + ") lies outside the image");
            return;
        }
        if (walk.state() != format::CardPartitions::RootState::Read) {
            failAll("root " + walk.problem());
            return;
        }
        for (u32 i = 0; i < 3; i++) {
            CardPartition& p = partitions_[i];
            const PartitionEntry* entry = walk.find(kPartitionNames[i]);
            if (entry == nullptr) {
                p.result = FSRESULT(FsError_PartitionNotFound);
                p.problem = std::string("no \"") + kPartitionNames[i] + "\" partition";
                continue;
            }
            PartitionHeader ph;
            std::string err;
            if (!walk.readPartition(*entry, ph, err)) {
                p.result = FSRESULT(FsError_InvalidPartitionHeader);
                p.problem = std::string(kPartitionNames[i]) + " " + err;
                continue;
            }
            auto tree = std::make_shared<Tree>();
            for (const PartitionEntry& e : ph.entries) {
                std::string why;
                // The entry's offset is stored as the file's ref, which the reader below gets back
                // to find the bytes in the image.
                tree->addFile(e.name, e.size, e.offset, why); // names are valid and unique: cannot fail
            }
            // A local copy lets the lambda own a reference to the source instead of capturing
            // this, so the file system can be read even after the card is gone.
            std::shared_ptr<ByteSource> src = src_;
            p.fs = makeTreeFileSystem(std::move(tree), [src](u64 ref, u64 off, std::span<u8> dst) -> Result {
                // With a ref of 0x10000, a read at 0x200 within the file starts at 0x10200 in the
                // source.
                return src->readAt(ref + off, dst) ? 0 : FSRESULT(FsError_DataCorrupted);
            });
        }
    }

    std::shared_ptr<ByteSource> src_;
    CardHeader header_;
};

} // namespace

std::shared_ptr<Card> openImageSource(std::shared_ptr<ByteSource> src, std::string description,
                                      std::string& err, UpdateInfo update) {
    CardHeader header;
    // Only a bad card header prevents a card from being made; partition errors surface later, in
    // the ImageCard constructor.
    if (!parseCardHeader(*src, header, err)) {
        err = description + ": " + err;
        return nullptr;
    }
    return std::make_shared<ImageCard>(std::move(src), std::move(description), header, update);
}

std::shared_ptr<Card> openImageBytes(std::shared_ptr<const std::vector<u8>> bytes, std::string description,
                                     std::string& err, UpdateInfo update) {
    // The source shares ownership of the vector, so the image is not copied and lives as long as
    // something reads from it.
    return openImageSource(std::make_shared<MemorySource>(std::move(bytes)), std::move(description), err,
                           update);
}

std::string partitionProblem(const Card& card, u32 partition) {
    // The pointer form of the cast gives null for a card that is not a CardModel, which then
    // reports no problem.
    const auto* model = dynamic_cast<const CardModel*>(&card);
    return model == nullptr ? "" : model->problem(partition);
}

std::vector<LeftOut> storageLeftOut(const Card& card) {
    const auto* model = dynamic_cast<const CardModel*>(&card);
    return model == nullptr ? std::vector<LeftOut>{} : model->leftOut();
}

} // namespace hzn::os::media

namespace hzn::os {

std::shared_ptr<Card> openImageCard(const std::string& path, std::string& err) {
    hostfiles::UniqueFd fd;
    u64 size = 0;
    if (!hostfiles::openRegularFile(path, fd, size, err)) {
        return nullptr;
    }
    auto src = std::make_shared<format::FileSource>(std::move(fd), size);
    // The source now owns the descriptor, and the path becomes the description that prefixes
    // header errors.
    return media::openImageSource(std::move(src), path, err);
}

} // namespace hzn::os
