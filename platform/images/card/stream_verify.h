// Verifying a card image that can be read only once, in order (an archive's member): the verdict
// verifyImage gives for the same bytes in a file, from one pass with bounded memory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cardformat/image_kind.h"
#include "images/card/image_verify.h"
#include "images/reading/byte_stream.h"

namespace cardimages {

/// What the stream's first bytes said of its form.
struct StreamForm {
    hzn::format::ImageKind kind = hzn::format::ImageKind::Card;
    std::uint64_t keyArea = 0; ///< 0, or kKeyAreaSize when a key area precedes the card header
};

/// Hears of the pass: `read` of every chunk taken from the stream (false stops the pass: a signal asked to
/// stop); `padding` of the 0xFF hashed for forms longer than the stream.
struct StreamWatch {
    std::function<bool(std::uint64_t bytes)> read;
    PaddingWatch padding;
};

enum class StreamResult {
    Verified,   ///< `out` holds the verdict
    Unreadable, ///< the stream could not be read (`err` says where and why); `out` says nothing
    Stopped,    ///< `watch.read` stopped the pass; `out` says nothing
};

/// Reads `in` once from its first byte to its last and verifies it as verifyImage verifies a file of those
/// bytes whose part files are `parts`, with the forms `policy` asks for: the same checks, forms, digests
/// and analysis. Headers are parsed as the pass reaches them; a header the pass has gone by before anything
/// pointed at it fails its check, which says it cannot be read in one pass. The stream is read on the
/// calling thread straight into the digests' ring, so a stream that inflates as it is read runs while
/// the digests run on their threads. Memory: the ring (at most 24 MiB), the bytes of the headers read (at
/// most 8 MiB) and the first 0x8200 bytes, whatever the image's size. Unreadable when a read fails or the
/// stream ends before its size (`err`: "read error at offset N: " and the stream's error()).
StreamResult verifyStream(ByteStream& in, const std::vector<ImagePart>& parts, const FormPolicy& policy,
                          StreamForm& form, ImageVerdict& out, std::string& err,
                          const StreamWatch& watch = {});

/// What the stream's headers say (as analyzeImage says of a file), reading only as far as the last header
/// it needs, with the memory bound of verifyStream's headers. False and why when the stream cannot be read
/// there.
bool analyzeStream(ByteStream& in, StreamForm& form, CardAnalysis& out, std::string& err);

} // namespace cardimages
