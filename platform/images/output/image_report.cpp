/*
 * Turns an image's already computed analysis and verdict into what the user reads, as text and as
 * JSON; it opens no file and changes nothing it is given. The two forms run side by side:
 * imageJson and imageText state the facts, and verdictJson and verdictText begin with those and
 * add the checks, the digests and the DAT result. Small helpers make the recurring fragments, such
 * as lists of form changes and shortened name lists. In the text, paths, game and ROM names and
 * check texts pass through cli::printable, while the JSON takes them as they are.
 */
#include "images/output/image_report.h"

namespace cardimages {

namespace {

std::string partNames(const std::vector<ImagePart>& parts) {
    std::string s;
    for (const ImagePart& p : parts) {
        s += (s.empty() ? "" : ", ") + p.path;
    }
    return s;
}

} // namespace

// The sum is 64 bits wide, so a split image whose parts together pass 4 GiB is still counted
// right; no parts give 0.
std::uint64_t totalSize(const std::vector<ImagePart>& parts) {
    std::uint64_t n = 0;
    for (const ImagePart& p : parts) {
        n += p.size;
    }
    return n;
}

nlohmann::ordered_json imageJson(const std::string& path, const std::vector<ImagePart>& parts,
                                 const CardAnalysis& a) {
    nlohmann::ordered_json j;
    j["path"] = path;
    // Made an array up front: a default JSON value is null, so an empty list of parts would
    // otherwise be written as null instead of [].
    j["parts"] = nlohmann::ordered_json::array();
    for (const ImagePart& p : parts) {
        j["parts"].push_back(p.path);
    }
    j["size"] = totalSize(parts);
    j["kind"] = imageKindName(a.kind);
    // The JSON says only whether there is a key area; imageText also gives its size.
    j["key_area"] = a.keyArea != 0;
    // These three keys are left out, not zeroed, when the analysis found no header, so a reader of
    // the JSON must test for them.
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
        s += "  parts: " + cli::printable(partNames(parts)) + "\n";
    }
    if (a.kind == ImageKind::Partition) {
        s += "  kind: partition image (one partition, no card header)\n";
    }
    if (a.keyArea != 0) {
        s += "  key area: " + hzn::format::hexString(a.keyArea) +
             " bytes in front of the card header (offsets and the valid data end count from the header)\n";
    }
    // The line is left open here: with a header the size state and data end follow on it, and
    // without one the else branch below just ends it.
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

namespace {

std::string romText(const DatRom& r) {
    return "\"" + cli::printable(r.game) + "\" rom \"" + cli::printable(r.name) + "\"";
}

} // namespace

nlohmann::ordered_json digestsJson(const Digests& d) {
    // A full form whose padding no entry needed hashed has its CRC32 alone.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The pairs hold pointers, so no digest string is copied, and their order here is the order of
    // the keys, which ordered_json keeps.
    for (const auto& [name, value] : {std::pair{"crc32", &d.crc32}, std::pair{"md5", &d.md5},
                                      std::pair{"sha1", &d.sha1}, std::pair{"sha256", &d.sha256}}) {
        if (!value->empty()) {
            j[name] = *value;
        }
    }
    return j;
}

nlohmann::ordered_json formChangesJson(const std::vector<FormChange>& changes) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const FormChange c : changes) {
        j.push_back(formChangeName(c));
    }
    return j;
}

nlohmann::ordered_json formsJson(const std::vector<FormDigests>& forms) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const FormDigests& f : forms) {
        // nlohmann reads a braced list made up of pairs that start with a string as an object, so
        // each form becomes an object rather than nested arrays.
        j.push_back(
            {{"form", formChangesJson(f.changes)}, {"size", f.size}, {"digests", digestsJson(f.digests)}});
    }
    return j;
}

nlohmann::ordered_json verdictJson(const std::string& path, const std::vector<ImagePart>& parts,
                                   const ImageVerdict& v, const std::string& datName) {
    nlohmann::ordered_json j = imageJson(path, parts, v.analysis);
    j["checks"] = nlohmann::ordered_json::array();
    for (const Check& c : v.checks) {
        nlohmann::ordered_json cj = {{"what", c.what}, {"ok", c.ok}};
        if (!c.ok) {
            cj["detail"] = c.detail;
        }
        j["checks"].push_back(cj);
    }
    j["digests"] = digestsJson(v.digests);
    j["forms"] = formsJson(v.forms);
    // No "dat" key means there is no DAT result at all; "matched": false with a "nearest" list
    // means there is one, but no entry fits.
    if (v.dat) {
        nlohmann::ordered_json dj = {{"matched", v.dat->match.has_value()}};
        if (v.dat->match) {
            dj["game"] = v.dat->match->game;
            dj["rom"] = v.dat->match->name;
            dj["form"] = formChangesJson(v.dat->form);
            if (!datName.empty()) {
                dj["dat"] = datName;
            }
        } else {
            dj["nearest"] = nlohmann::ordered_json::array();
            for (const DatNear& n : v.dat->nearest) {
                nlohmann::ordered_json nj = {
                    {"game", n.rom.game}, {"rom", n.rom.name}, {"differs", n.differs}};
                if (!n.form.empty()) {
                    nj["form"] = n.form;
                }
                dj["nearest"].push_back(nj);
            }
        }
        j["dat"] = dj;
    }
    j["ok"] = v.ok;
    return j;
}

std::string verdictText(const std::string& path, const std::vector<ImagePart>& parts, const ImageVerdict& v,
                        const std::string& datName) {
    std::string t =
        cli::printable(path) + ": " + (v.ok ? "OK" : "FAILED") + "\n" + imageText(parts, v.analysis);
    for (const Check& c : v.checks) {
        t += std::string(c.ok ? "  ok    " : "  FAIL  ") + cli::printable(c.what) +
             (c.ok ? "" : ": " + cli::printable(c.detail)) + "\n";
    }
    const Digests& d = v.digests;
    t += "  crc32  " + d.crc32 + "\n  md5    " + d.md5 + "\n  sha1   " + d.sha1 + "\n  sha256 " + d.sha256 +
         "\n";
    // Tells a DAT result without a match from no DAT result; the summary line at the end needs the
    // same distinction.
    const bool unmatched = v.dat && !v.dat->match;
    if (v.dat && v.dat->match) {
        t += "  dat: matches " + romText(*v.dat->match);
        if (!v.dat->form.empty()) {
            t += " (form: " + formName(v.dat->form) + ")";
        }
        t += datName.empty() ? "\n" : " of " + cli::printable(datName) + "\n";
    } else if (unmatched) {
        t += "  dat: no entry matches";
        t += v.dat->nearest.empty() ? " (none of the same name, a digest or the size)\n" : "; nearest:\n";
        for (const DatNear& n : v.dat->nearest) {
            // The verb follows the number of things that differ, judged by a comma in the list:
            // "size" gives "size differs", and "size, crc32" gives "size, crc32 differ".
            t +=
                "    " + romText(n.rom) + ": " + (n.form.empty() ? "" : cli::printable(n.form) + "; ") +
                (n.noDigest ? "nothing it gives differs, but it gives no digest to compare"
                            : n.differs + " differ" + (n.differs.find(',') == std::string::npos ? "s" : "")) +
                "\n";
        }
    }
    // The count covers the checks alone, so a missing DAT match has to be added in words, or the
    // line would read as a full pass.
    if (v.failed == 0) {
        t += "  all " + std::to_string(v.checks.size()) + " checks passed" +
             (unmatched ? ", but no DAT entry matches\n" : "\n");
    } else {
        std::vector<std::string> names;
        // Relies on v.checks holding its failures first: the first v.failed items are taken
        // without looking at their ok flag. Any other order would name passed checks as failed.
        for (size_t i = 0; i < v.failed; i++) {
            names.push_back(v.checks[i].what);
        }
        t += "  " + std::to_string(v.failed) + " of " + std::to_string(v.checks.size()) +
             " checks failed:" + namesCut(names) + "\n";
    }
    return t;
}

// Each name brings its own leading blank, so the result can follow a colon directly, and an empty
// list gives "". With 13 names, the first ten are written, then " and 3 more".
std::string namesCut(const std::vector<std::string>& names) {
    constexpr size_t kShown = 10;
    std::string s;
    for (size_t i = 0; i < names.size() && i < kShown; i++) {
        s += " " + cli::printable(names[i]);
    }
    if (names.size() > kShown) {
        s += " and " + std::to_string(names.size() - kShown) + " more";
    }
    return s;
}

// Text as wide as the column or wider is not cut but gets one blank, so it cannot run into the
// next cell: "abc" at width 5 becomes "abc" and two blanks, at width 3 "abc" and one.
std::string column(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string unreadableLine(const std::string& path, const std::string& why) {
    return "carddump: " + cli::printable(path) + ": cannot be read: " + cli::printable(why);
}

} // namespace cardimages
