/*
 * Builds an image's JSON object by taking what verdictJson gives, inserting the listing's verdict,
 * and appending matches, duplicate and cache facts. An unreadable image leaves early with a short
 * object of its own.
 */
#include "images/output/check_json.h"

#include "images/output/image_report.h"

namespace cardimages {

namespace {

/// `j` with "verdict" after its "path".
nlohmann::ordered_json withVerdict(const nlohmann::ordered_json& j, Verdict v) {
    // Keys keep their insertion order here, so placing one in the middle means rebuilding the
    // object.
    nlohmann::ordered_json out;
    for (const auto& [key, value] : j.items()) {
        out[key] = value;
        if (key == "path") {
            out["verdict"] = verdictName(v);
        }
    }
    return out;
}

} // namespace

nlohmann::ordered_json outcomeJson(const Listing& l, const ImageOutcome& o) {
    if (o.state == ImageOutcome::State::Unreadable) {
        return {{"path", l.path}, {"verdict", verdictName(l.verdict)}, {"error", o.error}, {"ok", false}};
    }
    // With several DATs, the one matched is named.
    const std::string datName = l.namedDats && !l.matches.empty() ? l.matches.front().dat : "";
    nlohmann::ordered_json j =
        withVerdict(verdictJson(l.path, o.parts, o.verdict, l.dat, datName), l.verdict);
    if (l.dat) {
        // Set to an array explicitly, so that an image without matches shows an empty list rather
        // than null.
        j["dats"] = nlohmann::ordered_json::array();
        for (const ListedMatch& m : l.matches) {
            j["dats"].push_back({{"dat", m.dat},
                                 {"game", m.rom.game},
                                 {"rom", m.rom.name},
                                 {"form", formChangesJson(m.form)}});
        }
    }
    if (!l.duplicateOf.empty()) {
        j["duplicate_of"] = l.duplicateOf;
    }
    j["from_cache"] = o.cached;
    if (o.cacheUnused) {
        j["cache_unused"] = kNotCachedOnFuse;
    }
    // The time appears only for a cached outcome, whereas from_cache and bytes_read are given for
    // every readable image.
    if (o.cached) {
        j["checked_at"] = utcTime(o.checkedAt);
    }
    j["bytes_read"] = o.bytesRead;
    return j;
}

} // namespace cardimages
