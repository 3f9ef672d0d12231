/*
 * Reads DAT XML into a compact list of rom entries and finds the entry that an image's size and
 * digests match. parseDat and loadDat feed a DatParser in pieces; its expat callbacks follow the
 * nesting depth, check the attributes of each rom and hand it to DatRoms::add, which packs it into
 * one byte string. forEach unpacks that string from the front, and matchDat walks the entries
 * through it. A callback cannot return an error, so it stores a reason and stops the parser, and
 * feed then reports it. The caller's list is replaced only after the whole document has parsed.
 */
#include "host/imagetool/dat_file.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "host/imagetool/image_io.h"

namespace hzn::host::imagetool {

namespace {

constexpr size_t kMaxNear = 5;
/// The DAT goes to the parser in pieces of this size, read or not.
constexpr size_t kPiece = 64 << 10;

// ---- Packed entries ----

// A packed entry: a byte of flags, the game's name when it differs from the entry before, the entry's
// name, the size and the digests given (as bytes).
enum : u8 { kNewGame = 1, kHasSize = 2 };

// Ties an XML attribute to its length, its DatRom member and its bit in the flags byte. The bits
// go on from kNewGame and kHasSize, so they must not overlap those. The order of the table is also
// the order of the digests in a packed entry: add and forEach both walk it.
struct DigestField {
    const char* attr;
    size_t digits;
    std::string DatRom::*member;
    u8 flag;
};

constexpr DigestField kDigestFields[] = {{"crc", 8, &DatRom::crc32, 4},
                                         {"md5", 32, &DatRom::md5, 8},
                                         {"sha1", 40, &DatRom::sha1, 16},
                                         {"sha256", 64, &DatRom::sha256, 32}};

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02, and 0 is a single zero byte.
void putNumber(std::string& b, u64 v) {
    for (; v >= 0x80; v >>= 7) {
        b.push_back(char(0x80 | (v & 0x7F)));
    }
    b.push_back(char(v));
}

// Undoes putNumber and leaves `at` just past the number. It checks no bounds, so `at` must stand
// where putNumber began writing.
u64 getNumber(const std::string& b, size_t& at) {
    u64 v = 0;
    for (int shift = 0;; shift += 7) {
        const auto c = static_cast<u8>(b[at++]);
        v |= u64(c & 0x7F) << shift;
        if ((c & 0x80) == 0) {
            return v;
        }
    }
}

// The length goes first, so the text needs no terminator and may hold any byte.
void putText(std::string& b, const std::string& s) {
    putNumber(b, s.size());
    b += s;
}

std::string getText(const std::string& b, size_t& at) {
    const size_t n = size_t(getNumber(b, at));
    std::string s = b.substr(at, n);
    at += n;
    return s;
}

// Takes lower-case digits only, the form hexField leaves them in: 'c' gives 12.
int hexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

/// Lower-cases `v` into `out` when it is `digits` hexadecimal digits.
bool hexField(std::string_view v, size_t digits, std::string& out) {
    // Works on a copy, so `out` is unchanged when the value is refused.
    std::string s(v);
    if (s.size() != digits) {
        return false;
    }
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') {
            c = char(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    out = std::move(s);
    return true;
}

std::string describe(const DatRom& r) {
    return "\"" + r.game + "\" rom \"" + r.name + "\"";
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Streaming parser ----

// Expat, fed the DAT in pieces: the entries are packed as their <rom> tags go by, so nothing of the
// document is kept. Entity declarations are refused (nothing is expanded), and the nesting and the markup
// held back while incomplete are bounded, so the parser's own memory stays small too.
class DatParser {
  public:
    // A constructor has no error to return, so a failed allocation leaves parser_ null for feed to
    // report.
    explicit DatParser(DatRoms& out) : parser_(XML_ParserCreate(nullptr)), out_(out) {
        if (parser_ == nullptr) {
            return;
        }
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &DatParser::onStart, &DatParser::onEnd);
        // Every other piece of the document goes here: it tells how far the parser got.
        XML_SetDefaultHandler(parser_, &DatParser::onOther);
        XML_SetEntityDeclHandler(parser_, &DatParser::onEntity);
    }
    ~DatParser() {
        if (parser_ != nullptr) {
            XML_ParserFree(parser_);
        }
    }
    // Expat holds the address of this object and the destructor frees the parser, so a copy would
    // free it twice.
    DatParser(const DatParser&) = delete;
    DatParser& operator=(const DatParser&) = delete;

    /// Parses the next piece (`last`: the end of the document).
    bool feed(std::string_view piece, bool last, std::string& err) {
        if (parser_ == nullptr) {
            err = "out of memory for the XML parser";
            return false;
        }
        fed_ += piece.size();
        // The cast to int holds because callers pass at most kPiece bytes at a time.
        if (XML_Parse(parser_, piece.data(), int(piece.size()), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            // A reason left by a callback comes first; expat's own error would say only that
            // parsing was aborted.
            err = !why_.empty()
                      ? why_
                      : "not well-formed XML at byte " + std::to_string(XML_GetCurrentByteIndex(parser_)) +
                            ": " + XML_ErrorString(XML_GetErrorCode(parser_));
            return false;
        }
        // The difference is what expat was given but has not yet reported, such as a tag still
        // open. If a tag starts at byte 0 and never closes, sixteen pieces of 64 KiB just reach
        // the limit of 1 MiB and the seventeenth exceeds it.
        if (fed_ - reached_ > kMaxDatMarkup) {
            err = "markup of more than " + std::to_string(kMaxDatMarkup) + " bytes at byte " +
                  std::to_string(reached_) + " (a tag, comment or declaration of a DAT is far shorter)";
            return false;
        }
        return true;
    }

  private:
    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        static_cast<DatParser*>(self)->start(name, attrs);
    }
    static void XMLCALL onEnd(void* self, const XML_Char*) {
        auto* p = static_cast<DatParser*>(self);
        p->reach();
        // Compares the depth before lowering it, so 2 means that the element now closing is a
        // child of the root.
        if (p->depth_-- == 2) {
            p->inGame_ = false;
        }
    }
    static void XMLCALL onOther(void* self, const XML_Char*, int) { static_cast<DatParser*>(self)->reach(); }
    // Called for declarations only, so the references built into XML, such as &amp;, still work.
    static void XMLCALL onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<DatParser*>(self)->fail("the DAT declares an entity: entities are never expanded");
    }

    // The end of the event being reported: one that starts at byte 100 and is 20 bytes long gives
    // 120. The index and count describe the current event, so this is called from within
    // callbacks.
    void reach() { reached_ = u64(XML_GetCurrentByteIndex(parser_)) + u64(XML_GetCurrentByteCount(parser_)); }

    // Expat may still make a callback or two after it is told to stop, so the first reason is
    // kept. XML_FALSE makes the stop final rather than a pause.
    void fail(std::string why) {
        if (why_.empty()) {
            why_ = std::move(why);
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    // Expat passes names and values in turn, ended by a null. The value returned belongs to expat
    // and lasts only for the callback, so callers copy what they keep.
    static const char* attribute(const XML_Char** attrs, const char* name) {
        for (; attrs[0] != nullptr; attrs += 2) {
            if (std::strcmp(attrs[0], name) == 0) {
                return attrs[1];
            }
        }
        return nullptr;
    }

    // Acts on the root at depth 1, on games or machines at depth 2 and on their roms at depth 3;
    // other elements, such as a header, are passed over. The depth is raised for all of them,
    // because onEnd lowers it for all.
    void start(const char* name, const XML_Char** attrs) {
        reach();
        if (++depth_ > kMaxDatDepth) {
            return fail("elements nested more than " + std::to_string(kMaxDatDepth) + " deep at byte " +
                        std::to_string(XML_GetCurrentByteIndex(parser_)));
        }
        if (depth_ == 1) {
            if (std::strcmp(name, "datafile") != 0) {
                fail("not a Logiqx DAT file (no <datafile> element)");
            }
        } else if (depth_ == 2) {
            inGame_ = std::strcmp(name, "game") == 0 || std::strcmp(name, "machine") == 0;
            const char* g = inGame_ ? attribute(attrs, "name") : nullptr;
            // Reset even when there is no name, so that roms are not filed under the game before.
            game_ = g != nullptr ? g : "";
        } else if (depth_ == 3 && inGame_ && std::strcmp(name, "rom") == 0) {
            rom(attrs);
        }
    }

    void rom(const XML_Char** attrs) {
        DatRom r;
        r.game = game_;
        if (const char* n = attribute(attrs, "name")) {
            r.name = n;
        }
        if (const char* v = attribute(attrs, "size")) {
            const size_t len = std::strlen(v);
            u64 size = 0;
            const auto [end, ec] = std::from_chars(v, v + len, size);
            // The whole value must be a decimal number that fits 64 bits. from_chars stops at the
            // first other character, so "12KB" ends early and is refused. An empty value is
            // refused as well, while an absent attribute just leaves the size unset.
            if (ec != std::errc() || end != v + len || len == 0) {
                return fail("entry " + describe(r) + ": size \"" + v + "\" is not a number");
            }
            r.size = size;
        }
        for (const DigestField& f : kDigestFields) {
            // An absent digest stays "", but an attribute present with the wrong length, even
            // empty, fails the DAT.
            if (const char* v = attribute(attrs, f.attr);
                v != nullptr && !hexField(v, f.digits, r.*f.member)) {
                return fail("entry " + describe(r) + ": " + f.attr + " \"" + v + "\" is not " +
                            std::to_string(f.digits) + " hexadecimal digits");
            }
        }
        out_.add(r);
    }

    XML_Parser parser_;
    DatRoms& out_;
    std::string why_; ///< Why the parser was stopped.
    std::string game_;
    size_t depth_ = 0;
    bool inGame_ = false;
    u64 fed_ = 0, reached_ = 0;
};

} // namespace

// Packs one entry in the layout described above. Game "A", rom "b", size 300 and a crc32 alone
// give flags 1 + 2 + 4 = 7 and 11 bytes in all; a like entry next in the same game drops the
// name's two bytes and has flags 6.
void DatRoms::add(const DatRom& r) {
    u8 flags = r.size ? kHasSize : 0;
    // The first entry stores its game even when that is "", which would otherwise equal the
    // initial lastGame_.
    const bool newGame = count_ == 0 || r.game != lastGame_;
    if (newGame) {
        flags |= kNewGame;
        lastGame_ = r.game;
    }
    for (const DigestField& f : kDigestFields) {
        if (!(r.*f.member).empty()) {
            flags |= f.flag;
        }
    }
    bytes_.push_back(char(flags));
    if (newGame) {
        putText(bytes_, r.game);
    }
    putText(bytes_, r.name);
    if (r.size) {
        putNumber(bytes_, *r.size);
    }
    // The length of a digest is not stored: forEach reads back half as many bytes as the table
    // gives digits. A digest must therefore be empty or exactly that long, or the entries after it
    // would be misread.
    for (const DigestField& f : kDigestFields) {
        const std::string& hex = r.*f.member;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes_.push_back(char(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
        }
    }
    count_++;
}

// An entry without kNewGame takes its game from the one before, so reading has to start at the
// front. The same DatRom is refilled for each call, and a visitor must copy what it wants to keep.
void DatRoms::forEach(const std::function<bool(const DatRom&)>& visit) const {
    static const char digits[] = "0123456789abcdef";
    DatRom r;
    for (size_t at = 0; at < bytes_.size();) {
        const auto flags = static_cast<u8>(bytes_[at++]);
        if (flags & kNewGame) {
            r.game = getText(bytes_, at);
        }
        r.name = getText(bytes_, at);
        r.size = flags & kHasSize ? std::optional<u64>(getNumber(bytes_, at)) : std::nullopt;
        for (const DigestField& f : kDigestFields) {
            std::string& hex = r.*f.member;
            hex.clear();
            if (flags & f.flag) {
                for (size_t i = 0; i < f.digits / 2; i++) {
                    const auto b = static_cast<u8>(bytes_[at++]);
                    hex += digits[b >> 4];
                    hex += digits[b & 15];
                }
            }
        }
        if (!visit(r)) {
            return;
        }
    }
}

bool parseDat(std::string_view text, DatRoms& out, std::string& err) {
    if (text.size() > kMaxDatSize) {
        err = "DAT file larger than " + std::to_string(kMaxDatSize) + " bytes";
        return false;
    }
    DatRoms roms;
    DatParser parser(roms);
    for (size_t at = 0;; at += kPiece) {
        const std::string_view piece = text.substr(std::min(at, text.size()), kPiece);
        // A text of exactly 65536 bytes is sent as one last piece, and 65537 bytes as two. An
        // empty text still sends one empty last piece, which expat refuses for having no root
        // element.
        const bool last = at + piece.size() >= text.size();
        if (!parser.feed(piece, last, err)) {
            return false;
        }
        if (last) {
            break;
        }
    }
    out = std::move(roms);
    return true;
}

bool loadDat(const std::string& path, DatRoms& out, std::string& err) {
    hostfiles::UniqueFd fd;
    u64 size = 0;
    if (!io::openRegularFile(path, fd, size, err)) {
        return false;
    }
    if (size > kMaxDatSize) {
        err = path + ": larger than " + std::to_string(kMaxDatSize) + " bytes, too large for a DAT file";
        return false;
    }
    DatRoms roms;
    DatParser parser(roms);
    std::string piece(kPiece, '\0');
    for (u64 at = 0;;) {
        // Reads up to the size found when the file was opened: bytes appended later are left out,
        // and a short read is an error.
        const size_t want = size_t(std::min<u64>(kPiece, size - at));
        u64 got = 0;
        if (const int e = io::read(fd.get(), at, std::span(reinterpret_cast<u8*>(piece.data()), want), got);
            e != 0 || got != want) {
            err = path + ": " + (e != 0 ? std::strerror(e) : "file shrank while being read");
            return false;
        }
        at += got;
        // `at` already counts this piece, so the equality marks the piece that ends the file as
        // the last.
        if (!parser.feed(std::string_view(piece).substr(0, want), at == size, err)) {
            err = path + ": " + err;
            return false;
        }
        if (at == size) {
            break;
        }
    }
    out = std::move(roms);
    return true;
}

// Walks the entries in order and stops at the first match. Until then it collects near misses,
// each with a list of what differs, such as "size, crc32".
DatResult matchDat(const DatRoms& roms, u64 size, const Digests& d, const std::string& fileName) {
    DatResult res;
    const std::string name = baseName(fileName);
    std::vector<DatNear> sameSize, sameName;
    roms.forEach([&](const DatRom& r) {
        std::string differs;
        auto compare = [&](const std::string& want, const std::string& have, const char* what) {
            // A digest the DAT leaves out is not held against the image.
            if (!want.empty() && want != have) {
                differs += (differs.empty() ? "" : ", ") + std::string(what);
            }
        };
        if (r.size && *r.size != size) {
            differs = "size";
        }
        compare(r.crc32, d.crc32, "crc32");
        compare(r.md5, d.md5, "md5");
        compare(r.sha1, d.sha1, "sha1");
        compare(r.sha256, d.sha256, "sha256");
        // Without this, an entry that gives only a size would match every image of that size.
        const bool anyDigest = !r.crc32.empty() || !r.md5.empty() || !r.sha1.empty() || !r.sha256.empty();
        if (differs.empty() && anyDigest) {
            res.match = r;
            return false;
        }
        if (differs.empty()) {
            differs = "no digest to compare";
        }
        // An entry goes into one list only. Those that give no size, or another one, can still be
        // near by an exact match of the file name.
        if (r.size && *r.size == size) {
            if (sameSize.size() < kMaxNear) {
                sameSize.push_back({r, differs});
            }
        } else if (!name.empty() && r.name == name && sameName.size() < kMaxNear) {
            sameName.push_back({r, differs});
        }
        return true;
    });
    if (res.match) {
        return res;
    }
    // Entries of the same size are the nearest; those that only share the name come after them.
    res.nearest = std::move(sameSize);
    // Fills up to kMaxNear: three entries of the same size and four of the same name give those
    // three and the first two of the four.
    for (size_t i = 0; i < sameName.size() && res.nearest.size() < kMaxNear; i++) {
        res.nearest.push_back(sameName[i]);
    }
    return res;
}

} // namespace hzn::host::imagetool
