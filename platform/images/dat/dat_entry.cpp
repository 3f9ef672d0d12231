/*
 * Turns the raw text of one rom entry into a DatRom and adds it to the store, or leaves it out and
 * records why. addDatEntry has readDatSize and readDatDigest trim and convert each field given,
 * and the first that fails drops the whole entry. DatNotes carries the counts from entry to entry,
 * and finish must come after the last one to sum up what was not named.
 */
#include "images/dat/dat_entry.h"

#include <charconv>

namespace cardimages {

namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t from = s.find_first_not_of(blanks);
    if (from == std::string_view::npos) {
        return {};
    }
    return s.substr(from, s.find_last_not_of(blanks) - from + 1);
}

// A bare "0x" does not count as a prefix; it is then read as decimal, stops at the x and is
// refused.
bool hexPrefix(std::string_view s) {
    return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

/// The text for a warning: as given, cut short when long (so that a warning stays a line).
std::string quoted(std::string_view s) {
    constexpr size_t kShown = 80;
    return "\"" + std::string(s.substr(0, kShown)) + (s.size() > kShown ? "...\"" : "\"");
}

} // namespace

void DatNotes::finish() {
    const std::string from = origin.empty() ? "" : origin + ": ";
    // With 25 entries left out, 20 have a warning of their own and this line reports 5 more.
    if (leftOut > kMaxNamedLeftOut) {
        warnings.push_back(from + std::to_string(leftOut - kMaxNamedLeftOut) +
                           " more entries that cannot be read left out");
    }
    if (unusable != 0) {
        warnings.push_back(from + std::to_string(unusable) +
                           (unusable == 1 ? " entry gives" : " entries give") +
                           " neither a size nor a digest and can match nothing: left out");
    }
}

std::optional<std::uint64_t> readDatSize(std::string_view text, std::string& why) {
    const std::string_view s = trimmed(text);
    const bool hex = hexPrefix(s);
    const std::string_view digits = hex ? s.substr(2) : s;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "12
    // KB" is refused, and so is a value past 64 bits, through ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        why = "size " + quoted(text) + " is not a number";
        return std::nullopt;
    }
    return v;
}

bool readDatDigest(std::string_view text, size_t digits, std::string& out, std::string& why) {
    std::string_view s = trimmed(text);
    const bool crc = digits == 8;
    if (crc && hexPrefix(s)) {
        s.remove_prefix(2);
    }
    bool hex = !s.empty() && (crc ? s.size() <= digits : s.size() == digits);
    // Leading zeros bring a short CRC32 to full length, so "1A2B" becomes "00001a2b". The min
    // keeps the unsigned subtraction from wrapping when the text is too long.
    std::string v(crc ? digits - std::min(digits, s.size()) : 0, '0');
    for (const char c : s) {
        if (c >= 'A' && c <= 'F') {
            v += char(c - 'A' + 'a');
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            v += c;
        } else {
            hex = false;
        }
    }
    if (!hex) {
        why = quoted(text) + " is not " + (crc ? "at most " : "") + std::to_string(digits) +
              " hexadecimal digits";
        return false;
    }
    out = std::move(v);
    return true;
}

void addDatEntry(const std::string& game, const DatFields& f, std::uint64_t line, DatRoms& out,
                 DatNotes* notes) {
    DatRom r;
    r.game = game;
    r.name = f.name ? std::string(*f.name) : "";
    std::string why;
    bool read = true;
    if (f.size && !trimmed(*f.size).empty()) {
        r.size = readDatSize(*f.size, why);
        read = r.size.has_value();
    }
    // Ties each digest's text to the member of `r` it is read into. It holds references, so it is
    // of use only while `f` and `r` live.
    struct Digest {
        const char* attr;
        const std::optional<std::string_view>& text;
        size_t digits;
        std::string& into;
    };
    const Digest digests[] = {{"crc", f.crc, 8, r.crc32},
                              {"md5", f.md5, 32, r.md5},
                              {"sha1", f.sha1, 40, r.sha1},
                              {"sha256", f.sha256, 64, r.sha256}};
    for (const Digest& d : digests) {
        // A digest left blank is not given.
        if (read && d.text && !trimmed(*d.text).empty() && !readDatDigest(*d.text, d.digits, d.into, why)) {
            why = std::string(d.attr) + " " + why;
            read = false;
        }
    }
    if (!read) {
        // The count goes up even when no warning is written, since finish works out the remainder
        // from it.
        if (notes != nullptr && notes->leftOut++ < kMaxNamedLeftOut) {
            notes->warnings.push_back((notes->origin.empty() ? "" : notes->origin + ": ") + "line " +
                                      std::to_string(line) + ": entry " + quoted(r.game) + " rom " +
                                      quoted(r.name) + ": " + why + "; left out");
        }
        return;
    }
    // A size of 0 is still a size given, as the optional is tested and not its value.
    if (!r.size && r.crc32.empty() && r.md5.empty() && r.sha1.empty() && r.sha256.empty()) {
        if (notes != nullptr) {
            notes->unusable++;
        }
        return;
    }
    out.add(r);
}

} // namespace cardimages
