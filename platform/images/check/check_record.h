// A check's verdict as the cache keeps it: what the image's bytes said (the facts shown of it, every check,
// the digests), nothing of the DATs it was matched against, which are matched again on every run.
#pragma once
#include <string>
#include <string_view>

#include "images/card/image_verify.h"

namespace cardimages {

/// The version of what check finds in an image's bytes; a cached verdict of another version is not used.
/// Raised whenever a check is added or changes, or the record changes.
constexpr std::uint32_t kChecksVersion = 2;

/// `v`, made under `policy` of an image whose card follows `keyArea` bytes, as a record (JSON text). It
/// notes which of the image's form sizes the policy asked for, so that a run asking for more reads again.
std::string verdictRecord(const ImageVerdict& v, std::uint64_t keyArea, const FormPolicy& policy);

/// The verdict a record holds, with no DAT matched; false when the record is not one verdictRecord wrote,
/// or lacks a form or a full form's digest `policy` asks for. The analysis holds what the reports show (the
/// card header only as present or not).
bool verdictFromRecord(std::string_view record, const FormPolicy& policy, ImageVerdict& v);

} // namespace cardimages
