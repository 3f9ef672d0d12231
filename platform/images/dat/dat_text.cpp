/*
 * Recognizes and parses clrmamepro's text DATs one character at a time, with the state kept in
 * members so that a piece may end inside a word or string. feed drives step, which cuts the text
 * into words, strings and parentheses; token pairs words and strings as name and value, and value
 * files a pair by the kind of the innermost open block. A "(" takes the waiting name as its
 * block's, and the ")" of a rom block hands the gathered fields to addDatEntry. Entries thus reach
 * the DatRoms before the end of the text has been checked.
 */
#include "images/dat/dat_text.h"

#include "images/dat/dat_encoding.h"

#include <vector>

namespace cardimages {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool wordChar(char c) {
    return !blank(c) && c != '(' && c != ')' && c != '"';
}

/// The fields of a rom block read so far.
struct RomText {
    std::optional<std::string> name, size, crc, md5, sha1, sha256;
};

constexpr std::pair<std::string_view, std::optional<std::string> RomText::*> kRomFields[] = {
    {"name", &RomText::name}, {"size", &RomText::size}, {"crc", &RomText::crc},
    {"md5", &RomText::md5},   {"sha1", &RomText::sha1}, {"sha256", &RomText::sha256}};

class TextDatParser : public DatFeed {
  public:
    TextDatParser(DatRoms& out, DatNotes* notes) : out_(out), notes_(notes) {}

    const DatHeader& header() const override { return header_; }

    bool feed(std::string_view piece, bool last, std::string& err) override {
        if (!started_ && piece.starts_with("\xEF\xBB\xBF")) {
            piece.remove_prefix(3); // a byte-order mark
        }
        started_ = true;
        for (const char c : piece) {
            if (!step(c)) {
                err = why_;
                return false;
            }
        }
        if (!last) {
            return true;
        }
        // Checked before the blocks: an unclosed string swallows every ")" after it, so its blocks
        // would look unclosed too.
        if (inString_) {
            err = "a string begun at line " + std::to_string(tokenLine_) + " is not closed";
            return false;
        }
        // A word ends only at the character after it, so one that ends with the text is still
        // waiting here.
        if (inWord_ && !token()) {
            err = why_;
            return false;
        }
        if (!open_.empty()) {
            err = "the block \"" + open_.back().name + "\" begun at line " +
                  std::to_string(open_.back().line) + " is not closed at the end";
            return false;
        }
        if (!seenBlock_) {
            err = "no block in it: not a DAT in clrmamepro's text format";
            return false;
        }
        return true;
    }

  private:
    enum class Kind { Top, Header, Game, Rom, Other };
    struct Block {
        Kind kind;
        std::string name;
        std::uint64_t line;
    };

    bool fail(std::string why) {
        why_ = "line " + std::to_string(line_) + ": " + std::move(why);
        return false;
    }

    // Takes one character; false once why_ is set. The character that ends a word is not used up
    // by it: in rom( the "(" first files rom as a name through token, then goes on below to open
    // the block. Inside a string everything up to the next quote is text, parentheses and line
    // ends included; a quote cannot be escaped.
    bool step(char c) {
        if (inString_) {
            if (c == '"') {
                inString_ = false;
                return token();
            }
            if (c == '\n') {
                line_++;
            }
            return append(c);
        }
        if (inWord_) {
            if (wordChar(c)) {
                return append(c);
            }
            inWord_ = false;
            if (!token()) {
                return false;
            }
        }
        if (c == '\n') {
            line_++;
        }
        if (blank(c)) {
            return true;
        }
        if (c == '(') {
            return openBlock();
        }
        if (c == ')') {
            return closeBlock();
        }
        tokenLine_ = line_;
        text_.clear();
        if (c == '"') {
            inString_ = true;
            return true;
        }
        inWord_ = true;
        return append(c);
    }

    bool append(char c) {
        if (text_.size() >= kMaxDatMarkup) {
            return fail("a word or string of more than " + std::to_string(kMaxDatMarkup) + " bytes");
        }
        text_ += c;
        return true;
    }

    Kind kind() const { return open_.empty() ? Kind::Top : open_.back().kind; }

    /// A word or string: a name, or the value of the name before it.
    bool token() {
        // Tokens alternate: in name "A" size 12 the first and third go to key_, the second and
        // fourth are their values.
        if (!haveKey_) {
            key_ = std::move(text_);
            haveKey_ = true;
            return true;
        }
        haveKey_ = false;
        // Converted only once whole, as a character of several bytes may be split between two
        // pieces.
        value(key_, utf8Text(text_));
        return true;
    }

    // A name given twice in a block keeps its last value; names not known to the block's kind are
    // dropped.
    void value(const std::string& key, const std::string& v) {
        switch (kind()) {
        case Kind::Header:
            if (key == "name") {
                header_.name = v;
            } else if (key == "description") {
                header_.description = v;
            } else if (key == "version") {
                header_.version = v;
            }
            break;
        case Kind::Game:
            if (key == "name") {
                game_ = v;
            }
            break;
        case Kind::Rom:
            for (const auto& [name, field] : kRomFields) {
                if (key == name) {
                    rom_.*field = v;
                }
            }
            break;
        case Kind::Top:
        case Kind::Other:
            break;
        }
    }

    bool openBlock() {
        if (!haveKey_) {
            return fail("\"(\" without a name before it");
        }
        if (open_.size() >= kMaxDatDepth) {
            return fail("blocks nested more than " + std::to_string(kMaxDatDepth) + " deep");
        }
        haveKey_ = false;
        Kind k = Kind::Other;
        if (kind() == Kind::Top) {
            seenBlock_ = true;
            // A second clrmamepro or emulator block becomes Other, so it cannot replace the
            // header's fields.
            if ((key_ == "clrmamepro" || key_ == "emulator") && !headerSeen_) {
                k = Kind::Header;
                headerSeen_ = true;
            } else if (key_ == "game" || key_ == "machine" || key_ == "resource") {
                k = Kind::Game;
                // Without this, a game that gives no name would file its roms under the previous
                // game's.
                game_.clear();
            }
        } else if (kind() == Kind::Game && key_ == "rom") {
            k = Kind::Rom;
            // Fields of the rom before must not carry over to one that lacks them.
            rom_ = {};
        }
        open_.push_back({k, std::move(key_), line_});
        return true;
    }

    bool closeBlock() {
        if (open_.empty()) {
            return fail("\")\" without a \"(\" before it");
        }
        haveKey_ = false; // a name without a value (a flag) says nothing read here
        if (open_.back().kind == Kind::Rom) {
            auto view = [](const std::optional<std::string>& s) {
                return s ? std::optional<std::string_view>(*s) : std::nullopt;
            };
            // The views point into rom_, which stays untouched until the next rom block opens. An
            // absent field goes as nullopt, distinct from one given as an empty string.
            addDatEntry(game_,
                        {view(rom_.name), view(rom_.size), view(rom_.crc), view(rom_.md5), view(rom_.sha1),
                         view(rom_.sha256)},
                        open_.back().line, out_, notes_);
        }
        open_.pop_back();
        return true;
    }

    DatRoms& out_;
    DatNotes* notes_;
    DatHeader header_;
    std::vector<Block> open_;
    std::string text_, key_, game_, why_;
    RomText rom_;
    bool haveKey_ = false, inWord_ = false, inString_ = false, headerSeen_ = false, seenBlock_ = false,
         started_ = false;
    std::uint64_t line_ = 1, tokenLine_ = 1;
};

} // namespace

// The "(" must lie within `s`, so too short a start gives false. In "clrmamepro (" the word ends
// at 10 and the "(" is found at 11; "<?xml" stops at its first character with no word read, which
// gives false.
bool isTextDat(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) {
        s.remove_prefix(3);
    }
    size_t i = 0;
    while (i < s.size() && blank(s[i])) {
        i++;
    }
    const size_t word = i;
    while (i < s.size() && wordChar(s[i]) && s[i] != '<') {
        i++;
    }
    if (i == word) {
        return false;
    }
    while (i < s.size() && blank(s[i])) {
        i++;
    }
    return i < s.size() && s[i] == '(';
}

// The parser keeps `out` by reference and `notes` as a pointer, so both must outlive it.
std::unique_ptr<DatFeed> textDatParser(DatRoms& out, DatNotes* notes) {
    return std::make_unique<TextDatParser>(out, notes);
}

} // namespace cardimages
