// What info and check both say about an image: its parts, size, size state and certificate, as text lines
// and as JSON fields.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "host/imagetool/card_checks.h"
#include "host/imagetool/split_image.h"
#include "host/quote.h"

namespace hzn::host::imagetool {

/// The JSON document's common fields: path, parts, size, valid_data_end, state, certificate.
nlohmann::ordered_json imageJson(const std::string& path, const std::vector<ImagePart>& parts,
                                 const CardAnalysis& a);

/// The text lines of the same facts, each indented by two blanks.
std::string imageText(const std::vector<ImagePart>& parts, const CardAnalysis& a);

using host::printable;

/// JSON text of `doc`: names from a card that are not valid UTF-8 are written with replacement characters,
/// and no control character (DEL and the C1 controls included) is written raw.
std::string jsonText(const nlohmann::ordered_json& doc);

} // namespace hzn::host::imagetool
