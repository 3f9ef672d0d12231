/*
 * Streams the missing entries of a DAT collection as XML into a new file. open claims the
 * destination and keeps the created file in file_; write takes that file, has renderFixdat push
 * the text through a callback piece by piece, and publishes only when no piece failed. Rendering
 * knows nothing of files: it fills one buffer and hands it on, while write counts the bytes and
 * remembers the first failure.
 */
#include "images/dat/fixdat.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "images/dat/dat_encoding.h"
#include "images/output/output_file.h"

namespace cardimages {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
/// The fixdat goes to its file in pieces of about this size.
constexpr size_t kPiece = 1 << 20;

// `name` goes out as it is, so it must already be a valid attribute name; `value` is escaped,
// quotes included, so it cannot end the attribute early.
void attribute(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += xmlEscape(value);
    out += '"';
}

} // namespace

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const size_t n = utf8At(s, i, cp);
        // Input that does not decode (n is 0) costs one byte, so the scan still advances and tries
        // again at the next byte; a decoded but forbidden character is skipped whole. Either way
        // one U+FFFD comes out.
        if (n == 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
            out += kReplacement;
            i += n == 0 ? 1 : n;
            continue;
        }
        static constexpr std::pair<std::uint32_t, const char*> kMarkup[] = {
            {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
        const auto* markup = std::find_if(std::begin(kMarkup), std::end(kMarkup),
                                          [&](const auto& m) { return m.first == cp; });
        if (markup != std::end(kMarkup)) {
            out += markup->second;
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            // A tab becomes the reference to character 9: left raw in an attribute, it would be
            // normalised to a space by an XML parser.
            out += "&#" + std::to_string(cp) + ";";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Two DATs named A and B give "A + B (fixdat)". The result is not escaped; renderFixdat does that
// once for both places it is used.
std::string fixdatName(const DatCollection& dats) {
    std::string name;
    for (size_t i = 0; i < dats.size(); i++) {
        name += (i == 0 ? "" : " + ") + dats.dat(i).name;
    }
    return name + " (fixdat)";
}

void renderFixdat(const DatCollection& dats, const std::function<void(std::string_view)>& sink) {
    const std::string name = xmlEscape(fixdatName(dats));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
                      "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
                      "<datafile>\n\t<header>\n\t\t<name>" +
                      name + "</name>\n\t\t<description>" + name + "</description>\n\t</header>\n";
    for (size_t d = 0; d < dats.size(); d++) {
        // Both start afresh for each DAT, so a game with missing entries in two DATs gets an
        // element under each.
        bool open = false;
        std::string game;
        dats.forEachMissing(d, [&](const DatRom& r) {
            // Only neighbouring entries are grouped: games A, A, B, A give three elements. `open`
            // is tested as well because `game` starts empty, and a first entry with an empty game
            // name would otherwise get no element.
            if (!open || r.game != game) {
                if (open) {
                    out += "\t</game>\n";
                }
                game = r.game;
                open = true;
                out += "\t<game";
                attribute(out, "name", game);
                out += ">\n\t\t<description>" + xmlEscape(game) + "</description>\n";
            }
            out += "\t\t<rom";
            attribute(out, "name", r.name);
            // A known size of zero is still written; only an absent one leaves the attribute out.
            if (r.size) {
                attribute(out, "size", std::to_string(*r.size));
            }
            const std::pair<const char*, const std::string*> digests[] = {
                {"crc", &r.crc32}, {"md5", &r.md5}, {"sha1", &r.sha1}, {"sha256", &r.sha256}};
            for (const auto& [attr, hex] : digests) {
                if (!hex->empty()) {
                    attribute(out, attr, *hex);
                }
            }
            out += "/>\n";
            // Tested after a whole entry, so a piece may run somewhat past kPiece. The buffer is
            // cleared and reused, so a sink must finish with the view before it returns.
            if (out.size() >= kPiece) {
                sink(out);
                out.clear();
            }
            return true;
        });
        if (open) {
            out += "\t</game>\n";
        }
    }
    out += "</datafile>\n";
    sink(out);
}

FixdatOutput::FixdatOutput() = default;
FixdatOutput::~FixdatOutput() = default;

bool FixdatOutput::open(const std::string& out, std::string& err) {
    out_ = out;
    auto refuse = [&](const std::string& why) {
        err = "cannot create " + out + ": " + why;
        return false;
    };
    std::string why;
    io::Place place;
    if (!io::openPlace(out, O_RDONLY, place, why)) {
        return refuse(why);
    }
    struct stat st;
    // ENOENT is the one result that lets open go on. The name can still be taken before write is
    // done, which publish then reports through `exists`.
    if (const int e = io::statAt(place.dir.get(), place.name, st, false); e == 0) {
        return refuse(std::string(std::strerror(EEXIST)) + " (an existing file is never overwritten)");
    } else if (e != ENOENT) {
        return refuse(std::strerror(e));
    }
    auto file = std::make_unique<OutputFile>(std::move(place), "carddump-fixdat-");
    if (!file->create(why)) {
        return refuse(why);
    }
    file_ = std::move(file);
    return true;
}

bool FixdatOutput::write(const DatCollection& dats, std::string& err) {
    if (!file_) {
        err = "cannot create " + out_ + ": not opened";
        return false;
    }
    // Moving the file out of the member allows one write per open: a second finds file_ null and
    // is refused.
    const std::unique_ptr<OutputFile> file = std::move(file_);
    std::uint64_t at = 0;
    int failed = 0;
    renderFixdat(dats, [&](std::string_view piece) {
        // A fixdat is always one this program reads back.
        if (failed == 0 && at + piece.size() > kMaxDatSize) {
            // A piece that would cross the limit is not written at all; a total of exactly
            // kMaxDatSize passes.
            failed = EFBIG;
        }
        // The callback has no way to stop the rendering, so after a failure the remaining pieces
        // are dropped here and the first error is the one reported.
        if (failed == 0) {
            failed = io::write(file->fd(), at,
                               std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            at += piece.size();
        }
    });
    if (failed == EFBIG) {
        err = "cannot write " + out_ + ": the fixdat would be larger than " + std::to_string(kMaxDatSize) +
              " bytes, more than a DAT file may be; nothing was kept";
        return false;
    }
    if (failed != 0) {
        err = "cannot write " + out_ + ": " + std::strerror(failed) + "; nothing was kept";
        return false;
    }
    std::string problem;
    bool exists = false;
    if (!file->publish(problem, exists)) {
        err = out_ + ": " + problem + (exists ? " (an existing file is never overwritten)" : "") +
              "; nothing was kept";
        return false;
    }
    return true;
}

bool writeFixdat(const std::string& out, const DatCollection& dats, std::string& err) {
    FixdatOutput f;
    return f.open(out, err) && f.write(dats, err);
}

} // namespace cardimages
