// check's verdict stage: what one image's bytes say, from the cache when it holds a verdict for exactly
// these parts, else from one read of the image (which a cache given then keeps). Nothing of any DAT: the
// match stage (dat/dat_match.h) comes after it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/card/image_verify.h"
#include "images/check/check_cache.h"
#include "images/check/check_progress.h"
#include "images/reading/image_finder.h"
#include "images/reading/member_stream.h"
#include "images/reading/split_image.h"

namespace cardimages {

/// One image to check: a file given (opened with the parts beside it, or the folder form), or one a
/// walk of a directory found.
struct CheckItem {
    std::string path;
    std::optional<ImageLocation> where;
    std::optional<ArchivedImage> archived =
        std::nullopt;            ///< an image inside an archive (`path` is ARCHIVE/MEMBER)
    std::string unreadable = {}; ///< why it cannot be read, told before it is checked (an archive given)
};

/// What every image's verdict shares.
struct CheckContext {
    FormPolicy policy;
    CheckCache* cache = nullptr; ///< null without --cache
    CheckProgress* progress = nullptr;
};

/// What one image's verdict stage found, held until it is reported in its turn.
struct ImageOutcome {
    enum class State { Abandoned, Checked, Unreadable };
    State state = State::Abandoned;
    std::string error;    ///< why it could not be read
    std::string warnings; ///< lines for standard error before the result (the cache's)
    ImageVerdict verdict;
    std::vector<ImagePart> parts;
    bool cached = false;        ///< the verdict came from the cache
    bool cacheUnused = false;   ///< a cache was given but not used for it
    std::int64_t checkedAt = 0; ///< when the cached verdict was made
    std::uint64_t bytesRead = 0;
    /// For an image inside an archive: the archive's identity as it was when checked.
    std::optional<PartIdentity> archive = std::nullopt;
};

/// What the cache says of an image whose identities it cannot trust.
constexpr const char* kNotCachedOnFuse = "on a FUSE file system, whose file identities prove nothing";

/// An image that could not be read, and why.
ImageOutcome unreadableOutcome(const std::string& why);

/// Verifies one image, or takes its verdict from the cache. Abandoned when a signal cut its read short:
/// what was read says nothing. Called on any thread.
ImageOutcome checkOne(const CheckItem& item, const CheckContext& ctx);

} // namespace cardimages
