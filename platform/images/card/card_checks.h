// The card format's analysis of an image as the image commands use it (cardformat/card_analysis.h,
// cardformat/region_hasher.h), the names output gives its states, and the check of the padding past the
// data end.
#pragma once
#include <functional>
#include <optional>

#include "cardformat/card_analysis.h"
#include "cardformat/region_hasher.h"

namespace cardimages {

using hzn::format::analyzeCard;
using hzn::format::analyzePartition;
using hzn::format::CardAnalysis;
using hzn::format::CertificateState;
using hzn::format::Check;
using hzn::format::checkRegionsByReading;
using hzn::format::FileInfo;
using hzn::format::HashedRegion;
using hzn::format::ImageKind;
using hzn::format::PartitionInfo;
using hzn::format::RegionHasher;
using hzn::format::SizeState;

const char* sizeStateName(SizeState s);

/// "present", "blanked", "other" (form_names.h).
const char* certificateStateName(CertificateState s);

/// "card image", "partition image": the names output shows.
const char* imageKindName(ImageKind k);

/// Whether every byte of [from, src.size()) is 0xFF; `progress` is told of every chunk read. Unset on a
/// read error.
std::optional<bool> paddingIsBlank(hzn::format::ByteSource& src, std::uint64_t from,
                                   const std::function<void(std::uint64_t)>& progress);

} // namespace cardimages
