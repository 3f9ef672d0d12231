// The JSON object of one image, which the JSON and JSON Lines formats of check both give.
#pragma once
#include <nlohmann/json.hpp>

#include "images/check/check_listing.h"
#include "images/check/check_verdict.h"

namespace cardimages {

/// The image's JSON object: the verdict, the facts and checks, every DAT match, where the verdict came from.
nlohmann::ordered_json outcomeJson(const Listing& l, const ImageOutcome& o);

} // namespace cardimages
