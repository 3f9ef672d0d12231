/*
 * Writes an image's verdict as one JSON object and rebuilds a verdict from that text. Reader and
 * writer share the same keys and names, so a change to one needs the same change in the other. The
 * writer also notes which form sizes exist and which were asked for; the reader compares these
 * with the present policy before it rebuilds anything. The rebuilt verdict reaches the caller only
 * once all of it has been accepted.
 */
#include "images/check/check_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "images/card/form_names.h"
#include "images/output/image_report.h"

namespace cardimages {

namespace {

using Json = nlohmann::ordered_json;

/// The value of an enumeration whose name (by `name`) is `s`, among `values`.
template <class E, size_t N>
bool byName(const std::string& s, const E (&values)[N], const char* (*name)(E), E& out) {
    // A name that matches none of the values returns false and leaves `out` as it was.
    for (const E e : values) {
        if (s == name(e)) {
            out = e;
            return true;
        }
    }
    return false;
}

Digests digestsOf(const Json& j) {
    // The CRC32 is required: at() throws when it is missing, which the reader turns into a refused
    // record. The other three become "" when absent, and an empty MD5 later marks a form kept with
    // its CRC32 alone.
    return {j.at("crc32").get<std::string>(), j.value("md5", ""), j.value("sha1", ""), j.value("sha256", "")};
}

} // namespace

std::string verdictRecord(const ImageVerdict& v, std::uint64_t keyArea, const FormPolicy& policy) {
    const CardAnalysis& a = v.analysis;
    Json j;
    j["kind"] = imageKindName(a.kind);
    j["key_area"] = a.keyArea;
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
    j["forms"] = formsJson(v.forms);
    // The sizes of every form the image has, and those the policy asked for: what a later policy is
    // compared with.
    j["all_forms"] = policy.all;
    j["form_sizes"] = Json::array();
    j["asked_sizes"] = Json::array();
    // (The verdict holds the analysis's checks; which forms there are depends on the header's.)
    CardAnalysis analysis = v.analysis;
    analysis.checks = v.checks;
    // Lists the forms with `all` set, whatever the policy, so that sizes nobody asked for are
    // noted too. With forms of 100 and 200 bytes and a policy asking for 100, form_sizes is [100,
    // 200] and asked_sizes is [100].
    for (const FormDigests& f : chooseForms(analysis, keyArea, FormPolicy{{}, true, {}})) {
        j["form_sizes"].push_back(f.size);
        if (policy.datAsks(f.size)) {
            j["asked_sizes"].push_back(f.size);
        }
    }
    // Names from a card that are not UTF-8 are kept with replacement characters.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool verdictFromRecord(std::string_view record, const FormPolicy& policy, ImageVerdict& out) {
    static constexpr SizeState kStates[] = {SizeState::Trimmed, SizeState::Untrimmed, SizeState::Incomplete};
    try {
        const Json j = Json::parse(record);
        // Forms the policy asks for and the record's did not.
        if (!j.at("all_forms").get<bool>()) {
            const std::vector<std::uint64_t> askedThen =
                j.at("asked_sizes").get<std::vector<std::uint64_t>>();
            for (const std::uint64_t size : j.at("form_sizes").get<std::vector<std::uint64_t>>()) {
                if ((policy.all || policy.datAsks(size)) &&
                    std::find(askedThen.begin(), askedThen.end(), size) == askedThen.end()) {
                    return false;
                }
            }
        }
        // Filled apart from `out`, so that a record refused halfway leaves the caller's verdict
        // untouched.
        ImageVerdict v;
        CardAnalysis& a = v.analysis;
        static constexpr ImageKind kKinds[] = {ImageKind::Card, ImageKind::Partition};
        if (!byName(j.at("kind").get<std::string>(), kKinds, imageKindName, a.kind)) {
            return false;
        }
        a.keyArea = j.at("key_area").get<std::uint64_t>();
        if (j.at("header").get<bool>()) {
            // Only has_value() means something afterwards; the fields hold nothing read from the
            // image.
            a.header = hzn::format::CardHeader{};
        }
        a.imageSize = j.at("image_size").get<std::uint64_t>();
        a.dataEnd = j.at("data_end").get<std::uint64_t>();
        const std::optional<CertificateState> certificate =
            certificateStateNamed(j.at("certificate").get<std::string>());
        if (!byName(j.at("state").get<std::string>(), kStates, sizeStateName, a.state) || !certificate) {
            return false;
        }
        a.certificate = *certificate;
        for (const Json& c : j.at("checks")) {
            v.checks.push_back(
                {c.at("what").get<std::string>(), c.at("ok").get<bool>(), c.at("detail").get<std::string>()});
            // Adds 1 for a failed check and 0 for a passed one. The count is not in the record, so
            // it is built up here and decides `ok` below.
            v.failed += !v.checks.back().ok;
        }
        v.digests = digestsOf(j.at("digests"));
        for (const Json& f : j.at("forms")) {
            FormDigests form;
            for (const Json& c : f.at("form")) {
                const std::optional<FormChange> change = formChangeNamed(c.get<std::string>());
                if (!change) {
                    return false;
                }
                form.changes.push_back(*change);
            }
            form.size = f.at("size").get<std::uint64_t>();
            form.digests = digestsOf(f.at("digests"));
            // A full form kept with its CRC32 alone, whose other digests this run needs.
            if (form.digests.md5.empty() && (policy.all || !policy.paddedDigests ||
                                             policy.paddedDigests(form.size, form.digests.crc32))) {
                // A policy without a paddedDigests function counts as needing the digests, so a
                // form with an empty MD5 is then refused.
                return false;
            }
            v.forms.push_back(std::move(form));
        }
        // A record that lists no form is refused even when everything else in it can be read.
        if (v.forms.empty()) {
            return false;
        }
        v.ok = v.failed == 0;
        out = std::move(v);
        return true;
    } catch (const nlohmann::json::exception&) {
        // Text that does not parse, a missing key and a value of the wrong type all throw
        // exceptions of this base class and end as a refused record. Others, such as
        // std::bad_alloc, pass through to the caller.
        return false;
    }
}

} // namespace cardimages
