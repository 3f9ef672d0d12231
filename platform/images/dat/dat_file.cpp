/*
 * Reads a DAT into a compact store of rom entries and finds the entries that fit an image's
 * digests. loadDat and parseDat both supply pieces to parseDatPieces, which picks a parser from
 * the first piece and, after the last, seals the store and moves it to the caller. Entries lie
 * packed in one byte string, and sealing builds sorted indexes from 64-bit or 32-bit keys to entry
 * numbers. Matching looks up those keys and then compares the unpacked entry, because different
 * values can share a key.
 */
#include "images/dat/dat_file.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "images/dat/dat_encoding.h"
#include "images/dat/dat_text.h"
#include "images/reading/image_io.h"

namespace cardimages {

namespace {

/// Entries of one key looked at for the nearest, at most (a DAT may list many of one size).
constexpr size_t kMaxNearLooked = 64;
/// The DAT goes to the parser in pieces of this size, read or not.
constexpr size_t kPiece = 64 << 10;

// ---- Packed entries ----

// A packed entry: a byte of flags, where its game's name is in the games' names, the entry's name, the
// size and the digests given (as bytes).
enum : std::uint8_t { kHasSize = 2 };

// One kind of digest, described once so that packing, unpacking, indexing and comparing can loop
// over the same table. The member pointers reach the same digest in an entry and in a form.
struct DigestField {
    const char* attr;
    const char* what; ///< its name in output
    size_t digits;
    std::string DatRom::*member;
    std::string Digests::*digest;
    std::uint8_t flag;
    DatRoms::Key key;
};

// The order here is also the order of the digest bytes in a packed entry: add writes by it, and
// keysOf and at read by it. Each flag must be a bit of its own, apart from kHasSize.
constexpr DigestField kDigestFields[] = {
    {"crc", "crc32", 8, &DatRom::crc32, &Digests::crc32, 4, DatRoms::Key::Crc32},
    {"md5", "md5", 32, &DatRom::md5, &Digests::md5, 8, DatRoms::Key::Md5},
    {"sha1", "sha1", 40, &DatRom::sha1, &Digests::sha1, 16, DatRoms::Key::Sha1},
    {"sha256", "sha256", 64, &DatRom::sha256, &Digests::sha256, 32, DatRoms::Key::Sha256}};

// Writes seven bits a byte, lowest first, with the top bit set on every byte but the last, so
// small numbers take one byte. For example 300 becomes AC 02.
void putNumber(std::string& b, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) {
        b.push_back(char(0x80 | (v & 0x7F)));
    }
    b.push_back(char(v));
}

// Reads what putNumber wrote and leaves `at` just behind it. `at` must stand at the start of such
// a number, since only a byte with a clear top bit ends the loop.
std::uint64_t getNumber(const std::string& b, size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const auto c = static_cast<std::uint8_t>(b[at++]);
        v |= std::uint64_t(c & 0x7F) << shift;
        if ((c & 0x80) == 0) {
            return v;
        }
    }
}

void putText(std::string& b, const std::string& s) {
    putNumber(b, s.size());
    b += s;
}

// Leaves `at` behind the text, so that the next field can be read from there.
std::string getText(const std::string& b, size_t& at) {
    const size_t n = size_t(getNumber(b, at));
    std::string s = b.substr(at, n);
    at += n;
    return s;
}

// Holds for 0-9 and lower-case a-f only, so digits must have been checked and lowered before: 'c'
// gives 12.
int hexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// A path that ends in a slash gives an empty name, for which matchDatForms skips the search by
// name.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Streaming parser ----

// Expat, fed the DAT in pieces: the entries are packed as their <rom> tags go by, so nothing of the
// document is kept but them and the first <header>'s name, description and version. Entity declarations are
// refused (nothing is expanded), and the nesting and the markup held back while incomplete are bounded, so
// the parser's own memory stays small too.
class DatParser : public DatFeed {
  public:
    DatParser(DatRoms& out, DatNotes* notes) : parser_(XML_ParserCreate(nullptr)), out_(out), notes_(notes) {
        if (parser_ == nullptr) {
            return;
        }
        // Expat hands this pointer back as the first argument of the static handlers, which cast
        // it to reach the object.
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &DatParser::onStart, &DatParser::onEnd);
        XML_SetCharacterDataHandler(parser_, &DatParser::onText);
        // Every other piece of the document goes here: it tells how far the parser got.
        XML_SetDefaultHandler(parser_, &DatParser::onOther);
        XML_SetEntityDeclHandler(parser_, &DatParser::onEntity);
        XML_SetUnknownEncodingHandler(parser_, &singleByteEncoding, nullptr);
    }
    ~DatParser() {
        if (parser_ != nullptr) {
            XML_ParserFree(parser_);
        }
    }
    // Expat holds a pointer to this object and the destructor frees the parser, so a copy would
    // free it twice.
    DatParser(const DatParser&) = delete;
    DatParser& operator=(const DatParser&) = delete;

    const DatHeader& header() const override { return header_; }

    /// Parses the next piece (`last`: the end of the document).
    bool feed(std::string_view piece, bool last, std::string& err) override {
        if (parser_ == nullptr) {
            err = "out of memory for the XML parser";
            return false;
        }
        // Counted before parsing, so that a document of no bytes at all can be told from a
        // malformed one in the error below.
        fed_ += piece.size();
        if (XML_Parse(parser_, piece.data(), int(piece.size()), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            const XML_Index at = XML_GetCurrentByteIndex(parser_);
            // A reason set by fail comes first: after XML_StopParser expat itself would report no
            // more than that parsing was aborted.
            err = !why_.empty() ? why_
                  : fed_ == 0
                      ? "empty: no XML document in it"
                      : "not well-formed XML " + (at < 0 ? "at its end" : "at byte " + std::to_string(at)) +
                            ": " + XML_ErrorString(XML_GetErrorCode(parser_));
            return false;
        }
        // The difference is what expat has taken in but not yet reported, such as a tag whose end
        // has not come. It is checked after each piece, which bounds what a never-ending tag can
        // make expat hold.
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
        // Any end tag stops the collecting of text, so blanks between the header's fields are not
        // added to the field before.
        p->text_ = nullptr;
        // The depth is tested before it goes down, so 2 means that a direct child of the root is
        // closing: a game, a machine or a header. From the end of the first header on, headerSeen_
        // keeps later ones from being read.
        if (p->depth_-- == 2) {
            p->inGame_ = false;
            p->headerSeen_ = p->headerSeen_ || p->inHeader_;
            p->inHeader_ = false;
        }
    }
    static void XMLCALL onText(void* self, const XML_Char* s, int len) {
        auto* p = static_cast<DatParser*>(self);
        p->reach();
        if (p->text_ == nullptr) {
            return;
        }
        // Expat may deliver one run of text in several calls, so the limit is on the sum collected
        // and the parts are appended.
        if (p->text_->size() + size_t(len) > kMaxDatMarkup) {
            return p->fail("a header field of more than " + std::to_string(kMaxDatMarkup) + " bytes");
        }
        p->text_->append(s, size_t(len));
    }
    static void XMLCALL onOther(void* self, const XML_Char*, int) { static_cast<DatParser*>(self)->reach(); }
    static void XMLCALL onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<DatParser*>(self)->fail("the DAT declares an entity: entities are never expanded");
    }

    // Moves reached_ to the end of the markup or text expat is reporting now: its first byte plus
    // its length. Handlers call it before their other work, as feed measures the held-back bytes
    // from here.
    void reach() {
        reached_ =
            std::uint64_t(XML_GetCurrentByteIndex(parser_)) + std::uint64_t(XML_GetCurrentByteCount(parser_));
    }

    // Stops the parse for good, which makes XML_Parse return an error to feed. Expat may still
    // call some handlers after this, so the first reason is kept and later ones are dropped.
    void fail(std::string why) {
        if (why_.empty()) {
            why_ = std::move(why);
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    // Expat lists names and values in turn, ended by a null name. The value returned belongs to
    // expat and lasts only until the handler returns.
    static const char* attribute(const XML_Char** attrs, const char* name) {
        for (; attrs[0] != nullptr; attrs += 2) {
            if (std::strcmp(attrs[0], name) == 0) {
                return attrs[1];
            }
        }
        return nullptr;
    }

    // Meaning goes by depth: the root is 1, games and the header are 2, and roms and the header's
    // fields are 3. A <rom> nested any deeper is passed over.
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
            inHeader_ = !headerSeen_ && std::strcmp(name, "header") == 0;
            const char* g = inGame_ ? attribute(attrs, "name") : nullptr;
            // Set anew for each child of the root, so a game without a name gives "" and not the
            // name of the game before.
            game_ = g != nullptr ? g : "";
        } else if (depth_ == 3 && inGame_ && std::strcmp(name, "rom") == 0) {
            rom(attrs);
        } else if (depth_ == 3 && inHeader_) {
            DatHeader& h = header_;
            text_ = std::strcmp(name, "name") == 0          ? &h.name
                    : std::strcmp(name, "description") == 0 ? &h.description
                    : std::strcmp(name, "version") == 0     ? &h.version
                                                            : nullptr;
            if (text_ != nullptr) {
                // A field that comes twice in the header replaces the earlier text instead of
                // being joined to it.
                text_->clear();
            }
        }
    }

    // The views point into expat's attribute memory, so the entry must be read and packed before
    // this handler returns, as addDatEntry does. An attribute that is absent becomes nullopt,
    // which differs from one that is empty.
    void rom(const XML_Char** attrs) {
        auto given = [&](const char* name) {
            const char* v = attribute(attrs, name);
            return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
        };
        addDatEntry(
            game_, {given("name"), given("size"), given("crc"), given("md5"), given("sha1"), given("sha256")},
            std::uint64_t(XML_GetCurrentLineNumber(parser_)), out_, notes_);
    }

    DatHeader header_;
    XML_Parser parser_;
    DatRoms& out_;
    DatNotes* notes_;
    std::string* text_ = nullptr; ///< The header field whose text is being read.
    bool inHeader_ = false, headerSeen_ = false;
    std::string why_; ///< Why the parser was stopped.
    std::string game_;
    size_t depth_ = 0;
    bool inGame_ = false;
    // Bytes handed to expat so far, and the end of the last part of the document it reported.
    std::uint64_t fed_ = 0, reached_ = 0;
};

} // namespace

// Packs the entry behind those before it. The digests must be lower-case hexadecimal of exactly
// the table's length, because no length is stored with them and the readers step on by the
// table's.
void DatRoms::add(const DatRom& r) {
    std::uint8_t flags = r.size ? kHasSize : 0;
    // A game's name is stored once for a run of entries, and each of them holds its offset; a game
    // that comes back after another is stored again. The test for no entries makes the first name
    // be written even when it is empty and so equals lastGame_.
    if (offsets_.empty() || r.game != lastGame_) {
        lastGame_ = r.game;
        lastGameAt_ = games_.size();
        putText(games_, r.game);
    }
    for (const DigestField& f : kDigestFields) {
        if (!(r.*f.member).empty()) {
            flags |= f.flag;
        }
    }
    // A DAT within kMaxDatSize holds fewer entries, and fewer packed bytes, than 32 bits count.
    offsets_.push_back(std::uint32_t(bytes_.size()));
    bytes_.push_back(char(flags));
    putNumber(bytes_, lastGameAt_);
    putText(bytes_, r.name);
    if (r.size) {
        putNumber(bytes_, *r.size);
    }
    for (const DigestField& f : kDigestFields) {
        const std::string& hex = r.*f.member;
        // Two digits make one byte, so a CRC32 of 8 digits takes 4 bytes and a SHA-1 of 40 takes
        // 20.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes_.push_back(char(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
        }
    }
    // The indexes do not cover the new entry, so lookup goes through all entries until seal is
    // called again.
    sealed_ = false;
}

void DatRoms::reserveFor(std::uint64_t textBytes) {
    // Packed, an entry takes less than its text: its digests in half the digits, no markup.
    bytes_.reserve(size_t(textBytes / 2));
}

namespace {

// Tells which keys are filed in 32 bits, in narrow_, instead of 64. seal and lookup must both ask
// here, or a key would be searched for in the wrong index.
bool isNarrow(DatRoms::Key k) {
    return k == DatRoms::Key::Name || k == DatRoms::Key::Crc32;
}

} // namespace

// Calls `file` with each key the entry is to be found under: its name, its size if given, and
// every digest given. It reads the fields in the order add wrote them, since each one's place
// follows from the length of those before it.
template <class F> void DatRoms::keysOf(size_t i, F&& file) const {
    size_t at = size_t(offsets_[i]);
    const auto flags = static_cast<std::uint8_t>(bytes_[at++]);
    getNumber(bytes_, at); // where its game's name is
    const size_t n = size_t(getNumber(bytes_, at));
    // The name is hashed where it lies, which spares a copy for each entry.
    file(Key::Name, nameKey(std::string_view(bytes_).substr(at, n)));
    at += n;
    if (flags & kHasSize) {
        file(Key::Size, getNumber(bytes_, at));
    }
    for (const DigestField& f : kDigestFields) {
        if (flags & f.flag) {
            // As digestKey reads it: its first 16 digits.
            std::uint64_t v = 0;
            // A CRC32 has 4 bytes and gives them all, while the longer digests give their first 8.
            for (size_t k = 0; k < std::min<size_t>(f.digits / 2, 8); k++) {
                v = v << 8 | static_cast<std::uint8_t>(bytes_[at + k]);
            }
            file(f.key, v);
            at += f.digits / 2;
        }
    }
}

// Builds the indexes anew from the packed entries in three passes: count the keys of each kind,
// file them, then sort. Entries may be added afterwards, but then it has to run again for lookups
// to use the indexes.
void DatRoms::seal() {
    // Each index is made once at its final size: grown entry by entry, their copies would take up to twice
    // their memory at the end of a large DAT.
    size_t count[6] = {};
    // Every entry is filed under its name, even an empty one, so this count needs no flag.
    count[size_t(Key::Name)] = size();
    for (const std::uint32_t at : offsets_) {
        const auto flags = static_cast<std::uint8_t>(bytes_[at]);
        count[size_t(Key::Size)] += (flags & kHasSize) != 0;
        for (const DigestField& f : kDigestFields) {
            count[size_t(f.key)] += (flags & f.flag) != 0;
        }
    }
    for (size_t k = 0; k < 6; k++) {
        // Emptied first, so that sealing again after more entries does not file the earlier ones
        // twice.
        wide_[k] = {};
        narrow_[k] = {};
        if (isNarrow(Key(k))) {
            narrow_[k].reserve(count[k]);
        } else {
            wide_[k].reserve(count[k]);
        }
    }
    for (size_t i = 0; i < size(); i++) {
        keysOf(i, [&](Key k, std::uint64_t v) {
            if (isNarrow(k)) {
                narrow_[size_t(k)].push_back({std::uint32_t(v), std::uint32_t(i)});
            } else {
                wide_[size_t(k)].push_back({v, std::uint32_t(i)});
            }
        });
    }
    // lookup searches by bisection, which needs the records in order.
    for (size_t k = 0; k < 6; k++) {
        std::sort(wide_[k].begin(), wide_[k].end());
        std::sort(narrow_[k].begin(), narrow_[k].end());
    }
    sealed_ = true;
}

// Undoes add: it reads the fields in the same order and writes the digests out again as lower-case
// digits. The entry is built afresh on each call, so callers that visit many should test what they
// can by number first.
DatRom DatRoms::at(size_t i) const {
    static const char digits[] = "0123456789abcdef";
    DatRom r;
    size_t at = size_t(offsets_.at(i));
    const auto flags = static_cast<std::uint8_t>(bytes_[at++]);
    size_t gameAt = size_t(getNumber(bytes_, at));
    r.game = getText(games_, gameAt);
    r.name = getText(bytes_, at);
    if (flags & kHasSize) {
        r.size = getNumber(bytes_, at);
    }
    for (const DigestField& f : kDigestFields) {
        if (flags & f.flag) {
            std::string& hex = r.*f.member;
            for (size_t k = 0; k < f.digits / 2; k++) {
                const auto b = static_cast<std::uint8_t>(bytes_[at++]);
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
        }
    }
    return r;
}

// Unpacks one entry at a time in the order of the DAT, and stops as soon as `visit` returns false.
void DatRoms::forEach(const std::function<bool(const DatRom&)>& visit) const {
    for (size_t i = 0; i < size(); i++) {
        if (!visit(at(i))) {
            return;
        }
    }
}

// Visits the entries filed under a key until `visit` returns false. An equal key does not prove an
// equal name or digest, as names are hashed and digests cut short, so callers have to compare the
// entry itself.
void DatRoms::lookup(Key key, std::uint64_t value, const std::function<bool(size_t)>& visit) const {
    // A CRC32's key is 32 bits; a name's is filed as its low 32 bits.
    if (key == Key::Crc32 && value > UINT32_MAX) {
        return;
    }
    const std::uint64_t want = isNarrow(key) ? std::uint64_t(std::uint32_t(value)) : value;
    // Without current indexes every entry's keys are worked out and compared. They are cut to 32
    // bits just as seal would file them, so the same entries are found either way.
    if (!sealed_) {
        for (size_t i = 0; i < size(); i++) {
            bool filed = false;
            keysOf(i, [&](Key k, std::uint64_t v) {
                filed = filed || (k == key && (isNarrow(k) ? std::uint64_t(std::uint32_t(v)) : v) == want);
            });
            if (filed && !visit(i)) {
                return;
            }
        }
        return;
    }
    auto visitFiled = [&](const auto& filed, auto v) {
        using Record = std::decay_t<decltype(filed.front())>;
        // Entry 0 is the lowest number, so the search lands on the first record of this value, and
        // the others of that value follow it.
        for (auto it = std::lower_bound(filed.begin(), filed.end(), Record{v, 0});
             it != filed.end() && it->value == v; ++it) {
            if (!visit(size_t(it->entry))) {
                return;
            }
        }
    };
    if (isNarrow(key)) {
        visitFiled(narrow_[size_t(key)], std::uint32_t(want));
    } else {
        visitFiled(wide_[size_t(key)], want);
    }
}

std::uint64_t nameKey(std::string_view name) {
    // FNV-1a: the same key on every machine and in every run.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : name) {
        h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
    }
    return h;
}

// Must agree with keysOf, which makes the same key from packed bytes: the first 16 digits, or all
// 8 of a CRC32. An empty digest, a short one or one with upper-case letters gives no key, and the
// searches below then skip it.
std::optional<std::uint64_t> digestKey(std::string_view hex) {
    if (hex.size() < 8) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : hex.substr(0, 16)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
        v = v << 4 | std::uint64_t(hexValue(c));
    }
    return v;
}

namespace {

// Runs once the last piece has been parsed. The store is sealed before it is moved, so the caller
// gets it with its indexes ready.
bool finishParse(const DatFeed& parser, DatRoms& roms, DatRoms& out, DatNotes* notes) {
    roms.setHeader(parser.header());
    roms.seal();
    // `out` is first touched here, so a parse that fails leaves the caller's earlier entries as
    // they were.
    out = std::move(roms);
    if (notes != nullptr) {
        notes->finish();
    }
    return true;
}

/// The parser for a DAT whose text begins with `start`: clrmamepro's text format, or else XML.
std::unique_ptr<DatFeed> parserFor(std::string_view start, DatRoms& roms, DatNotes* notes) {
    if (isTextDat(start)) {
        return textDatParser(roms, notes);
    }
    return std::make_unique<DatParser>(roms, notes);
}

} // namespace

bool parseDat(std::string_view text, DatRoms& out, std::string& err, DatNotes* notes) {
    if (text.size() > kMaxDatSize) {
        err = "DAT file larger than " + std::to_string(kMaxDatSize) + " bytes";
        return false;
    }
    size_t at = 0;
    const auto next = [&](std::string_view& piece, bool& last, std::string&) {
        piece = text.substr(at, kPiece);
        at += piece.size();
        // An empty text gives one empty piece that is also the last, so the parser still runs and
        // can report it.
        last = at == text.size();
        return true;
    };
    return parseDatPieces(next, out, err, notes);
}

bool parseDatPieces(const DatPieces& next, DatRoms& out, std::string& err, DatNotes* notes,
                    std::uint64_t sizeHint) {
    DatRoms roms;
    roms.reserveFor(sizeHint);
    // The parser keeps a reference to `roms`, which is therefore declared first and outlives it.
    std::unique_ptr<DatFeed> parser;
    for (;;) {
        std::string_view piece;
        bool last = false;
        if (!next(piece, last, err)) {
            return false;
        }
        // The format is decided once, from the first piece alone, and holds for the whole
        // document.
        if (!parser) {
            parser = parserFor(piece, roms, notes);
        }
        if (!parser->feed(piece, last, err)) {
            return false;
        }
        if (last) {
            return finishParse(*parser, roms, out, notes);
        }
    }
}

bool openDatFile(const std::string& path, hzn::hostfiles::UniqueFd& fd, std::uint64_t& size,
                 std::string& err) {
    if (!io::openRegularFile(path, fd, size, err)) {
        return false;
    }
    // Checked before anything is read, so an oversized file costs no more than opening it.
    if (size > kMaxDatSize) {
        err = path + ": larger than " + std::to_string(kMaxDatSize) + " bytes, too large for a DAT file";
        return false;
    }
    return true;
}

bool loadDat(const std::string& path, DatRoms& out, std::string& err, DatNotes* notes) {
    hzn::hostfiles::UniqueFd fd;
    std::uint64_t size = 0;
    if (!openDatFile(path, fd, size, err)) {
        return false;
    }
    // Set before parsing, because the warnings written along the way use it; a name the caller has
    // already given is kept.
    if (notes != nullptr && notes->origin.empty()) {
        notes->origin = path;
    }
    // One buffer serves all pieces, so a piece is valid only until the next is asked for.
    std::string buffer(kPiece, '\0');
    std::uint64_t at = 0;
    const auto next = [&](std::string_view& piece, bool& last, std::string& why) {
        // A file of 100000 bytes is read as 65536 and then 34464, after which `at` equals the size
        // and the piece is the last. The size is that found on opening, so bytes appended later
        // are not read.
        const size_t want = size_t(std::min<std::uint64_t>(kPiece, size - at));
        std::uint64_t got = 0;
        // Fewer bytes than asked for means that the file ended before its size on opening, which
        // is an error and not a shorter DAT.
        if (const int e =
                io::read(fd.get(), at, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), want), got);
            e != 0 || got != want) {
            why = e != 0 ? std::strerror(e) : "file shrank while being read";
            return false;
        }
        at += got;
        piece = std::string_view(buffer).substr(0, want);
        last = at == size;
        return true;
    };
    if (!parseDatPieces(next, out, err, notes, size)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

namespace {

// What of the entry differs from the form ("" when nothing it gives does).
std::string differences(const DatRom& r, const FormDigests& f) {
    std::string differs = r.size && *r.size != f.size ? "size" : "";
    for (const DigestField& d : kDigestFields) {
        const std::string& want = r.*d.member;
        // Only digests the entry gives are compared, but one the form lacks then counts as
        // differing. An entry with another size and another CRC32 gives "size, crc32".
        if (!want.empty() && want != f.digests.*d.digest) {
            differs += (differs.empty() ? "" : ", ") + std::string(d.what);
        }
    }
    return differs;
}

bool givesDigest(const DatRom& r) {
    return !r.crc32.empty() || !r.md5.empty() || !r.sha1.empty() || !r.sha256.empty();
}

// Calls `visit` with every entry filed under one of the form's digests (some more than once): the only
// entries that can match it.
void candidates(const DatRoms& roms, const FormDigests& form, const std::function<void(size_t)>& visit) {
    // Nothing is missed this way: a match needs at least one digest given and all given ones
    // equal, so the entry is filed under a digest of the form.
    for (const DigestField& d : kDigestFields) {
        if (const std::optional<std::uint64_t> k = digestKey(form.digests.*d.digest)) {
            roms.lookup(d.key, *k, [&](size_t i) {
                visit(i);
                return true;
            });
        }
    }
}

} // namespace

// An entry that gives only a size has no differences from any form of that size, so without the
// first test it would match them all.
bool entryMatches(const DatRom& r, const FormDigests& form) {
    return givesDigest(r) && differences(r, form).empty();
}

void forEachMatch(const DatRoms& roms, const std::vector<FormDigests>& forms,
                  const std::function<void(size_t)>& visit) {
    std::vector<size_t> found;
    for (const FormDigests& f : forms) {
        candidates(roms, f, [&](size_t i) {
            if (entryMatches(roms.at(i), f)) {
                found.push_back(i);
            }
        });
    }
    // One entry can be found through several digests and several forms; sorting and removing
    // repeats has each visited once, in the order of the DAT.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (const size_t i : found) {
        visit(i);
    }
}

// Looks for an exact match first, and gathers near entries only when there is none. Forms are
// tried in the order given: the first with a match wins, and within it the entry that comes
// earliest in the DAT.
DatResult matchDatForms(const DatRoms& roms, const std::vector<FormDigests>& forms,
                        const std::string& fileName, const NearHints& hints) {
    DatResult res;
    for (const FormDigests& f : forms) {
        // The number of entries stands for no match yet, as it is one past the last valid number.
        size_t best = roms.size();
        candidates(roms, f, [&](size_t i) {
            // The number is compared first, so entries that could not improve on the best are not
            // unpacked.
            if (i < best && entryMatches(roms.at(i), f)) {
                best = i;
            }
        });
        if (best != roms.size()) {
            res.match = roms.at(best);
            res.form = f.changes;
            return res;
        }
    }
    if (forms.empty()) {
        return res;
    }
    // The entries of the image's name first, then those sharing one of its forms' digests, then those of a
    // form's size: at most a few of each kind are looked at, so that a DAT of many alike costs no more.
    std::vector<size_t> taken;
    // Adds an entry to the nearest unless it is there already, and returns whether there is room
    // for more, which lookup takes as whether to go on. An entry seen before is passed over
    // without ending the search.
    auto near = [&](size_t i, const FormDigests* compared) {
        if (res.nearest.size() >= kMaxNearest || std::find(taken.begin(), taken.end(), i) != taken.end()) {
            return res.nearest.size() < kMaxNearest;
        }
        const DatRom r = roms.at(i);
        // Compared with the form of its size when there is one, else with the form it shares a digest with.
        const auto sized = std::find_if(forms.begin(), forms.end(),
                                        [&](const FormDigests& g) { return r.size && g.size == *r.size; });
        // forms[0] exists here, since an empty list has returned above.
        const FormDigests& against = sized != forms.end() ? *sized : compared ? *compared : forms[0];
        const std::string differs = differences(r, against);
        taken.push_back(i);
        // With no differences the entry cannot give a digest, or it would have matched above,
        // hence the words used for it. The last argument is true when at least one digest differs,
        // not just the size.
        res.nearest.push_back({r, differs.empty() ? "no digest to compare" : differs, differs.empty(),
                               formDifference(r.size, forms, hints, !differs.empty() && differs != "size")});
        return res.nearest.size() < kMaxNearest;
    };
    const std::string name = baseName(fileName);
    if (!name.empty()) {
        size_t looked = 0;
        roms.lookup(DatRoms::Key::Name, nameKey(name), [&](size_t i) {
            // Names with the same 32-bit key can differ, so the name itself is compared. Those
            // that differ are skipped but still count towards the limit of entries looked at.
            return (roms.at(i).name != name || near(i, nullptr)) && ++looked < kMaxNearLooked;
        });
    }
    for (const FormDigests& f : forms) {
        for (const DigestField& d : kDigestFields) {
            const std::optional<std::uint64_t> k = digestKey(f.digests.*d.digest);
            size_t looked = 0;
            if (k && res.nearest.size() < kMaxNearest) {
                roms.lookup(d.key, *k, [&](size_t i) {
                    // The key covers at most 16 digits, so the whole digest is compared before the
                    // entry is taken as sharing it.
                    return ((roms.at(i).*d.member != f.digests.*d.digest) || near(i, &f)) &&
                           ++looked < kMaxNearLooked;
                });
            }
        }
    }
    for (const FormDigests& f : forms) {
        if (res.nearest.size() < kMaxNearest) {
            size_t looked = 0;
            // A size is its own key in full, so nothing needs comparing before near is called.
            roms.lookup(DatRoms::Key::Size, f.size,
                        [&](size_t i) { return near(i, &f) && ++looked < kMaxNearLooked; });
        }
    }
    return res;
}

// Treats the file as a single form, so the rules for a match and for the nearest entries are those
// of matchDatForms.
DatResult matchDat(const DatRoms& roms, std::uint64_t size, const Digests& d, const std::string& fileName) {
    return matchDatForms(roms, {FormDigests{{}, size, d}}, fileName);
}

} // namespace cardimages
