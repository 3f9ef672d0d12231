/*
 * Turns an image verdict into one line of JSON text and back. verdictRecord() writes the analysis,
 * the checks and the digests; verdictFromRecord() rebuilds them and refuses text it cannot fully
 * read. Both sides share the key names and the enum naming functions, so a change to either must
 * be made in both directions.
 */
#include "host/imagetool/check_record.h"

#include <nlohmann/json.hpp>

namespace hzn::host::imagetool {

namespace {

using Json = nlohmann::ordered_json;

/// The value of an enumeration whose name (by `name`) is `s`, among `values`.
template <class E, size_t N>
bool byName(const std::string& s, const E (&values)[N], const char* (*name)(E), E& out) {
    // Comparing against the output of the naming function that wrote the text avoids a second
    // table of names. An enumerator left out of `values` can be written but not read back.
    for (const E e : values) {
        if (s == name(e)) {
            out = e;
            return true;
        }
    }
    return false;
}

Json digestsJson(const Digests& d) {
    return {{"crc32", d.crc32}, {"md5", d.md5}, {"sha1", d.sha1}, {"sha256", d.sha256}};
}

Digests digestsOf(const Json& j) {
    return {j.at("crc32").get<std::string>(), j.at("md5").get<std::string>(), j.at("sha1").get<std::string>(),
            j.at("sha256").get<std::string>()};
}

} // namespace

std::string verdictRecord(const ImageVerdict& v) {
    const CardAnalysis& a = v.analysis;
    Json j;
    // Only the presence of a header is recorded, so reading restores a default-constructed one,
    // without the card's fields.
    j["header"] = a.header.has_value();
    j["image_size"] = a.imageSize;
    j["data_end"] = a.dataEnd;
    j["state"] = sizeStateName(a.state);
    j["certificate"] = certificateStateName(a.certificate);
    j["checks"] = Json::array();
    for (const Check& c : v.checks) {
        j["checks"].push_back({{"what", c.what}, {"ok", c.ok}, {"detail", c.detail}});
    }
    j["digests"] = digestsJson(v.digests);
    // Names from a card that are not UTF-8 are kept with replacement characters.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool verdictFromRecord(std::string_view record, ImageVerdict& out) {
    static constexpr SizeState kStates[] = {SizeState::Trimmed, SizeState::Untrimmed, SizeState::Incomplete};
    static constexpr CertificateState kCertificates[] = {CertificateState::Present, CertificateState::Blanked,
                                                         CertificateState::Other};
    // Parse errors, missing keys and wrong types all arrive as JSON exceptions and become a false
    // return.
    try {
        const Json j = Json::parse(record);
        ImageVerdict v;
        CardAnalysis& a = v.analysis;
        if (j.at("header").get<bool>()) {
            a.header = format::CardHeader{};
        }
        a.imageSize = j.at("image_size").get<u64>();
        a.dataEnd = j.at("data_end").get<u64>();
        if (!byName(j.at("state").get<std::string>(), kStates, sizeStateName, a.state) ||
            !byName(j.at("certificate").get<std::string>(), kCertificates, certificateStateName,
                    a.certificate)) {
            return false;
        }
        for (const Json& c : j.at("checks")) {
            v.checks.push_back(
                {c.at("what").get<std::string>(), c.at("ok").get<bool>(), c.at("detail").get<std::string>()});
            // The failure count and `ok` are derived, not stored: three checks with one false give
            // failed = 1 and ok = false, while an empty list gives ok = true.
            v.failed += !v.checks.back().ok;
        }
        v.digests = digestsOf(j.at("digests"));
        v.ok = v.failed == 0;
        // Assigned last, so `out` is untouched when false is returned.
        out = std::move(v);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace hzn::host::imagetool
