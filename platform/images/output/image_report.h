// What the image commands say about an image: its parts, size, size state and certificate (info and check
// both), check's verdict, and the line of an image that cannot be read; as text and as JSON.
#pragma once
#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>

#include "images/card/card_checks.h"
#include "images/card/image_verify.h"
#include "images/dat/dat_file.h"
#include "images/reading/split_image.h"
#include "cli/json_text.h"
#include "cli/quote.h"

namespace cardimages {

/// The JSON document's common fields: path, parts, size, kind, key_area, valid_data_end, state, certificate.
/// The bytes of an image: its parts' sizes together.
std::uint64_t totalSize(const std::vector<ImagePart>& parts);

nlohmann::ordered_json imageJson(const std::string& path, const std::vector<ImagePart>& parts,
                                 const CardAnalysis& a);

/// The text lines of the same facts, each indented by two blanks (the kind only for a partition image, the
/// key area only when there is one).
std::string imageText(const std::vector<ImagePart>& parts, const CardAnalysis& a);

/// Check's verdict on an image as a JSON document: the common fields, the checks, the digests, the DAT
/// entry (when a DAT was given) and "ok".
/// {"crc32", "md5", "sha1", "sha256"}.
nlohmann::ordered_json digestsJson(const Digests& d);
/// ["trimmed", "full", ...]: what a form changed.
nlohmann::ordered_json formChangesJson(const std::vector<FormChange>& changes);
/// [{"form": [...], "size": N, "digests": {...}}, ...].
nlohmann::ordered_json formsJson(const std::vector<FormDigests>& forms);

/// `dat` is what the DATs given show of the image (null for none: no "dat" field), and `datName` names
/// the DAT whose entry matched, when the entry's DAT is to be named (several DATs).
nlohmann::ordered_json verdictJson(const std::string& path, const std::vector<ImagePart>& parts,
                                   const ImageVerdict& v, const DatResult* dat = nullptr,
                                   const std::string& datName = "");

/// The same as text: the verdict, the facts, every check (failures first), the digests, the DAT entry and
/// a summary line.
std::string verdictText(const std::string& path, const std::vector<ImagePart>& parts, const ImageVerdict& v,
                        const DatResult* dat = nullptr, const std::string& datName = "");

/// `s` padded with blanks to `width`, or followed by one blank when it is as wide already: a cell of a text
/// table.
std::string column(const std::string& s, size_t width);

/// "2026-12-21 08:10:00 UTC": when a cached verdict was made.
std::string utcTime(std::int64_t unixTime);

/// "PATH: cannot be read: WHY", escaped: the message of an image whose bytes could not be read, for the
/// message sink (say(), messageLine()).
std::string unreadableText(const std::string& path, const std::string& why);

using cli::printable;

/// " a b c", each name escaped; past the first few, " and N more": a line that names many entries stays
/// short.
std::string namesCut(const std::vector<std::string>& names);

} // namespace cardimages
