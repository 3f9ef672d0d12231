// JSON documents as text: what the image commands' reports, the run report and the request trace write.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

/// JSON text of `doc`: names from a card that are not valid UTF-8 are written with replacement characters,
/// and no control character (DEL and the C1 controls included) is written raw.
std::string jsonText(const nlohmann::ordered_json& doc);

/// The same on one line (for JSON Lines output).
std::string jsonLine(const nlohmann::ordered_json& doc);

} // namespace cli
