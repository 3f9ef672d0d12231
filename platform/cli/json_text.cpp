#include "cli/json_text.h"

namespace cli {

namespace {

/// `doc` dumped with `indent` (-1: on one line), then a line end.
std::string dumpEscaped(const nlohmann::ordered_json& doc, int indent) {
    // The dump escapes the C0 controls but writes DEL and U+0080-U+009F as they are. It is well-formed
    // UTF-8 (invalid bytes are replaced), so 0xC2 is always the first byte of a character there.
    std::string raw = doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (raw.find_first_of("\x7f\xc2") == std::string::npos) {
        raw += '\n';
        return raw;
    }
    std::string out;
    out.reserve(raw.size() + 1);
    for (size_t i = 0; i < raw.size(); i++) {
        const auto b = static_cast<unsigned char>(raw[i]);
        const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
        if (b == 0x7F) {
            out += "\\u007f";
        } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 15];
            i++;
        } else {
            out += raw[i];
        }
    }
    return out + "\n";
}

} // namespace

std::string jsonText(const nlohmann::ordered_json& doc) {
    return dumpEscaped(doc, 2);
}

std::string jsonLine(const nlohmann::ordered_json& doc) {
    return dumpEscaped(doc, -1);
}

} // namespace cli
