// The card model of an image (.xci): storage partitions are byte ranges of the image, file-system
// partitions are the root partition header's "update", "normal" and "secure" entries.
#pragma once
#include <memory>
#include <string>

#include "os/card.h"
#include "cardformat/byte_source.h"
#include "os/media/card_model.h"

namespace hzn::os::media {

/// A card over any source of image bytes. Null and a message when the card header is invalid; an invalid
/// or missing partition only fails the mounting of that partition.
std::shared_ptr<Card> openImageSource(std::shared_ptr<format::ByteSource> src, std::string description,
                                      std::string& err, UpdateInfo update = {});

/// A card over image bytes in memory (the demo card, tests, the fuzz target).
std::shared_ptr<Card> openImageBytes(std::shared_ptr<const std::vector<u8>> bytes, std::string description,
                                     std::string& err, UpdateInfo update = {});

/// Why a file-system partition of a card cannot be mounted ("" when it can).
std::string partitionProblem(const Card& card, u32 partition);

/// What a card's storage image leaves out of its file systems (none for cards other than card directories).
std::vector<LeftOut> storageLeftOut(const Card& card);

} // namespace hzn::os::media
