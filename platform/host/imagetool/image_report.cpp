/*
 * Reports the facts of a card image in two forms, JSON fields and indented text lines, from the
 * same part list and analysis. The size in both is the sum of the part sizes, while the data end,
 * size state and certificate come from the analysis. The JSON object is returned unserialised, so
 * further fields can be added before it is turned into text.
 */
#include "host/imagetool/image_report.h"

namespace hzn::host::imagetool {

namespace {

std::string partNames(const std::vector<ImagePart>& parts) {
    std::string s;
    for (const ImagePart& p : parts) {
        s += (s.empty() ? "" : ", ") + p.path;
    }
    return s;
}

u64 totalSize(const std::vector<ImagePart>& parts) {
    u64 n = 0;
    for (const ImagePart& p : parts) {
        n += p.size;
    }
    return n;
}

} // namespace

nlohmann::ordered_json imageJson(const std::string& path, const std::vector<ImagePart>& parts,
                                 const CardAnalysis& a) {
    nlohmann::ordered_json j;
    j["path"] = path;
    // Set to an array first, so an image without parts gives [] and not null.
    j["parts"] = nlohmann::ordered_json::array();
    for (const ImagePart& p : parts) {
        j["parts"].push_back(p.path);
    }
    j["size"] = totalSize(parts);
    // Without a header these three keys are absent, not null, so a reader of the document has to
    // test for them.
    if (a.header) {
        j["valid_data_end"] = a.dataEnd;
        j["state"] = sizeStateName(a.state);
        j["certificate"] = certificateStateName(a.certificate);
    }
    return j;
}

std::string imageText(const std::vector<ImagePart>& parts, const CardAnalysis& a) {
    std::string s;
    if (parts.size() > 1) {
        s += "  parts: " + printable(partNames(parts)) + "\n";
    }
    s += "  size: " + std::to_string(totalSize(parts)) + " bytes";
    if (a.header) {
        s += std::string(", ") + sizeStateName(a.state) + " (valid data end " + std::to_string(a.dataEnd) +
             ")\n";
        s += std::string("  certificate: ") + certificateStateName(a.certificate) + "\n";
    } else {
        s += "\n";
    }
    return s;
}

std::string jsonText(const nlohmann::ordered_json& doc) {
    // The dump escapes the C0 controls but writes DEL and U+0080-U+009F as they are. It is well-formed
    // UTF-8 (invalid bytes are replaced), so 0xC2 is always the first byte of a character there.
    std::string raw = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // 0xC2 also starts U+00A0-U+00BF, so finding it only means that the slower pass below has to
    // look.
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

} // namespace hzn::host::imagetool
