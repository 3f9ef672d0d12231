// The one sequential read that verifies an image, shared by verifyImage (a file, its headers read first) and
// verifyStream (a stream, its headers read as the pass reaches them).
#pragma once
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "images/card/image_verify.h"

namespace cardimages {

/// What the pass tells of the card's bytes besides their digests: `feed` takes them in order (card offsets,
/// past the key area) for the checks of the hashed regions, which `results` gives once every byte went by.
struct RegionFeed {
    std::function<void(std::uint64_t, std::span<const std::uint8_t>)> feed;
    std::function<std::vector<Check>()> results;
};

/// verifyImage over `a`, which need hold only the header, sizes and certificate state when the pass starts
/// (chooseForms' inputs): its checks, partitions and files are taken once `regions.results()` returned,
/// when the caller has completed them.
bool verifyPass(hzn::format::ByteSource& file, std::uint64_t keyArea, CardAnalysis& a,
                const std::vector<ImagePart>& parts, const FormPolicy& policy,
                const std::string& progressLabel, bool showProgress, ImageVerdict& out, std::string& err,
                const PaddingWatch& padding, const RegionFeed& regions);

} // namespace cardimages
