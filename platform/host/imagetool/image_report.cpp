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
    j["parts"] = nlohmann::ordered_json::array();
    for (const ImagePart& p : parts) {
        j["parts"].push_back(p.path);
    }
    j["size"] = totalSize(parts);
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
        s += "  parts: " + partNames(parts) + "\n";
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

std::string printable(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string jsonText(const nlohmann::ordered_json& doc) {
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace hzn::host::imagetool
