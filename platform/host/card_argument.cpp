/*
 * Turns a card argument into a card. Text with the synthetic prefix is split into size and seed,
 * checked, and handed to the card maker; other text goes to os::openCard. Parsing stops at the
 * first fault and explains it in the caller's string.
 */
#include "host/card_argument.h"

#include <charconv>

#include "cli/quote.h"

namespace hzn::host {

namespace {

constexpr std::string_view kPrefix = "synthetic:";

// A decimal number of at most `maxDigits` digits, all of `text`.
std::optional<u64> decimal(std::string_view text, size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    u64 v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit, so end must reach the end of the
    // text: "12x" is refused. It accepts no leading space or plus sign either.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// Strips one unit letter and shifts by its power of 1024: "6G" gives 6 << 30 = 6442450944. A bare
// "G" leaves no digits and is refused, while a product too big for 64 bits becomes the largest
// u64.
std::optional<u64> sizeWithUnit(std::string_view text) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            break;
        }
    }
    if (shift != 0) {
        text.remove_suffix(1);
    }
    const std::optional<u64> n = decimal(text, 19); // 19 digits fit 64 bits
    if (!n) {
        return std::nullopt;
    }
    // Too large to count stays too large: the bounds are checked by the caller.
    return *n > (~u64(0) >> shift) ? ~u64(0) : *n << shift;
}

} // namespace

bool namesSyntheticCard(std::string_view arg) {
    return arg.starts_with(kPrefix);
}

std::optional<SyntheticCardArgument> parseSyntheticCard(std::string_view arg, std::string& why) {
    const std::string form = "synthetic:SIZE[:SEED]";
    if (!namesSyntheticCard(arg)) {
        why = "not " + form;
        return std::nullopt;
    }
    arg.remove_prefix(kPrefix.size());
    // Without a colon this is npos, and substr then takes the whole rest as the size.
    const size_t colon = arg.find(':');
    const std::string_view sizeText = arg.substr(0, colon);
    SyntheticCardArgument out;
    const std::optional<u64> size = sizeWithUnit(sizeText);
    if (!size) {
        why = form + ": SIZE must be a number of bytes with an optional K, M or G (such as 6G)";
        return std::nullopt;
    }
    if (*size < os::kSoundSyntheticMinSize || *size > os::kSoundSyntheticMaxSize) {
        why = form + ": SIZE must be from 1M to 30464M (what a 32 GB card holds)";
        return std::nullopt;
    }
    // The range test lets odd sizes through: 1048577 is one byte over 1M and is refused here with
    // remainder 1.
    if (*size % 512 != 0) {
        why = form + ": SIZE must be a multiple of 512 bytes";
        return std::nullopt;
    }
    out.size = *size;
    if (colon != std::string_view::npos) {
        // Five digits still allow 99999, hence the range test before the cast to u16. A trailing
        // colon with no seed is an error, not the default, and "1:2" fails at its second colon.
        const std::optional<u64> seed = decimal(arg.substr(colon + 1), 5);
        if (!seed || *seed > 0xFFFF) {
            why = form + ": SEED must be a number from 0 to 65535";
            return std::nullopt;
        }
        out.seed = u16(*seed);
    }
    return out;
}

std::shared_ptr<os::Card> openCardArgument(const std::string& arg, std::string& err) {
    if (!namesSyntheticCard(arg)) {
        return os::openCard(arg, err);
    }
    // The parser's reason lands directly in err, so a null return for a bad argument already
    // carries its message.
    const std::optional<SyntheticCardArgument> s = parseSyntheticCard(arg, err);
    return s ? os::makeSoundSyntheticCard(s->size, s->seed, err) : nullptr;
}

// With 10 entries the line shows 8 and ends in "and 2 more"; with exactly 8 there is no such
// ending.
std::string leftOutLine(const std::vector<os::media::LeftOut>& left) {
    constexpr size_t kShown = 8;
    std::string line = "a card's partitions hold files only; left out of its storage image: ";
    for (size_t i = 0; i < left.size() && i < kShown; ++i) {
        line += (i == 0 ? "" : ", ") + cli::quoted(left[i].path, 100) + " (" + left[i].why + ")";
    }
    if (left.size() > kShown) {
        line += ", and " + std::to_string(left.size() - kShown) + " more";
    }
    return line;
}

} // namespace hzn::host
