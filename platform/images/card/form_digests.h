// The digests of every form of a card image (image_forms.h) from one sequential read of the file.
//
// A form is a run of the file's bytes followed, past the file's end, by 0xFF padding: it starts at 0, or
// at the end of the key area when that is removed, has the certificate's bytes as 0xFF when it is blanked,
// and ends at its size. Forms that start alike and blank alike share one stream of digests: the trimmed
// form is a snapshot of its stream at the data end, the image as it is one at the file's end. A full form
// (padded past the file's end) takes its CRC32 from the stream's at the file's end and the padding's
// length; its other digests go on over the padding only when its caller asks, which costs as much as
// hashing the padding. Each stream keeps its four digests on threads of their own, fed from one fixed
// ring of chunks, so that the slowest digest alone sets the pace.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "images/card/card_checks.h"
#include "images/card/image_forms.h"

namespace cardimages {

/// Which forms to compute besides the image as it is (always) and its trimmed form (whenever the image
/// runs past its data end: free): those whose size some DAT entry has, or every one with `all`.
struct FormPolicy {
    /// Whether some DAT entry has the size (asked of the DAT's own index, so that a large DAT's sizes are not
    /// copied); none when empty.
    std::function<bool(std::uint64_t)> datHasSize;
    bool all = false;

    bool datAsks(std::uint64_t size) const { return datHasSize && datHasSize(size); }
    /// Whether a full form of this size and CRC32 (lower-case hexadecimal) needs its MD5, SHA-1 and
    /// SHA-256, whose padding must be hashed for them: an entry gives the size and this CRC32, or the
    /// size and no CRC32. Unset: every full form computed does (and with `all`).
    std::function<bool(std::uint64_t size, const std::string& crc32)> paddedDigests;
};

/// The forms of an image to compute under `policy`, sizes set and digests empty; the first is the image as
/// it is. `a` is the analysis of the bytes past the key area (the whole file when `keyArea` is 0). Only
/// an image with a card header has other forms: trimmed when it runs past its data end; full when it is
/// complete and shorter than the full image size of its card's size code; certificate blanked when it
/// holds a certificate that is not blanked; key area removed when it has one; and their combinations
/// (never trimmed and full together). Depends only on the header, sizes and certificate state, so that
/// it gives the same forms before and after verifyImage.
std::vector<FormDigests> chooseForms(const CardAnalysis& a, std::uint64_t keyArea, const FormPolicy& policy);

/// Called on the reading thread with each chunk in order (offset, bytes): the file's bytes, then the 0xFF
/// padding hashed for forms longer than the file (offsets from the file's size on).
using ChunkVisitor = std::function<void(std::uint64_t, std::span<const std::uint8_t>)>;

/// What digestForms asks its caller, and tells it.
struct DigestHooks {
    /// Whether a form longer than the file, its size and CRC32 known, needs its other digests, for which
    /// its padding is hashed; unset: every such form does.
    std::function<bool(const FormDigests&)> hashPadding;
    /// Told how many bytes of padding will be hashed, before the first of them is.
    std::function<void(std::uint64_t)> paddingPlanned;
    ChunkVisitor visit;
};

/// Reads `file` once and fills the digests of each of `forms` (their changes and sizes as chooseForms
/// gives them). A form longer than the file (a full form) has its CRC32 from the file's and the padding's
/// length, no padding byte hashed for it; its other digests are computed only when `hooks.hashPadding`
/// asks for them (empty otherwise). Every chunk also goes to `hooks.visit`. Memory is a ring of chunks: at
/// most 24 MiB, and no more than the file holds. False and a message when a read fails.
bool digestForms(hzn::format::ByteSource& file, std::uint64_t keyArea, std::vector<FormDigests>& forms,
                 const DigestHooks& hooks, std::string& err);

/// How many images check reads at once by default: the processors this process may run on, divided by
/// the processors one image keeps busy (see the definition for the figures), at least 1.
unsigned defaultCheckJobs();

} // namespace cardimages
