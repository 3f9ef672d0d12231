/*
 * Turns the text of an input script into a list of steps and plays it back one scan at a time. The
 * text is cut into tokens, and each token is parsed into a step of buttons or a card slot action,
 * with equal neighbouring button steps merged. Playback walks the list with a position, a count of
 * repetitions done in the current step and a flag for the release half of a press. The check of
 * card numbers needs the number of cards from the caller, so it is separate from parsing.
 */
#include "host/script.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cli/quote.h"
#include "hzn/hid.h"
#include "hostfiles/unique_fd.h"

namespace hzn::host {

namespace {

// The size is spelled out, so a new button needs the 26 raised with it; a size too large would
// leave entries with empty names at the end.
constexpr std::array<std::pair<std::string_view, u64>, 26> kButtons{{
    {"A", KEY_A},
    {"B", KEY_B},
    {"X", KEY_X},
    {"Y", KEY_Y},
    {"L", KEY_L},
    {"R", KEY_R},
    {"ZL", KEY_ZL},
    {"ZR", KEY_ZR},
    {"PLUS", KEY_PLUS},
    {"MINUS", KEY_MINUS},
    {"DUP", KEY_DUP},
    {"DDOWN", KEY_DDOWN},
    {"DLEFT", KEY_DLEFT},
    {"DRIGHT", KEY_DRIGHT},
    {"LSTICK", KEY_LSTICK},
    {"RSTICK", KEY_RSTICK},
    {"LUP", KEY_LSTICK_UP},
    {"LDOWN", KEY_LSTICK_DOWN},
    {"LLEFT", KEY_LSTICK_LEFT},
    {"LRIGHT", KEY_LSTICK_RIGHT},
    {"RUP", KEY_RSTICK_UP},
    {"RDOWN", KEY_RSTICK_DOWN},
    {"RLEFT", KEY_RSTICK_LEFT},
    {"RRIGHT", KEY_RSTICK_RIGHT},
    {"SL", KEY_SL},
    {"SR", KEY_SR},
}};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to u8 keeps bytes above 127 from reaching toupper as negative numbers, for
        // which it is undefined.
        if (std::toupper(u8(a[i])) != std::toupper(u8(b[i]))) {
            return false;
        }
    }
    return true;
}

// Takes digits only: a sign, a blank or an empty string gives nothing, and so does a number beyond
// 64 bits, which from_chars reports as out of range. Zero passes, since it is a valid card number;
// the repeat count refuses it itself.
std::optional<u64> parseCount(std::string_view digits) {
    u64 n = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return n;
}

// The tokens of a script with the line each stands on; comments dropped.
struct Token {
    // Points into the script's text, so it is valid only as long as that text is.
    std::string_view text;
    int line;
};

/// Calls `take` with each token in order; stops at the first for which it returns false.
template <class Take> bool forEachToken(std::string_view text, Take&& take) {
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Tested before isspace, which accepts a newline too, so that the line is counted.
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(u8(c))) {
            ++i;
        } else if (c == '#') {
            // Stops at the newline without consuming it, so that the next round counts the line.
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else {
            const size_t start = i;
            // A '#' ends a token even without a blank before it: "A#x" gives the token "A".
            while (i < text.size() && !std::isspace(u8(text[i])) && text[i] != '#') {
                ++i;
            }
            if (!take(Token{text.substr(start, i - start), line})) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<u64> buttonByName(std::string_view name) {
    for (const auto& [n, bit] : kButtons) {
        if (equalsIgnoringCase(n, name)) {
            return bit;
        }
    }
    return std::nullopt;
}

bool readScriptFile(const std::string& path, std::string& text, std::string& err) {
    // Holds the descriptor only when a path was opened here; standard input is not given to it,
    // since this function did not open it.
    hostfiles::UniqueFd owned;
    int fd = STDIN_FILENO;
    if (path != "-") {
        owned = hostfiles::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned.valid()) {
            err = std::strerror(errno);
            return false;
        }
        fd = owned.get();
    }
    struct stat st;
    // A directory opens for reading without an error, so it is caught here, before the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        err = "it is a directory";
        return false;
    }
    // One byte more than allowed tells a script that is too large; a source without end stops there.
    text.assign(kMaxScriptBytes + 1, '\0');
    size_t got = 0;
    // A read may return less than was asked for, as from a pipe, so it is repeated until the input
    // ends or the buffer is full.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    if (got > kMaxScriptBytes) {
        err = "larger than " + std::to_string(kMaxScriptBytes) + " bytes, which no script needs";
        return false;
    }
    text.resize(got);
    text.shrink_to_fit();
    return true;
}

std::optional<ScriptInput> ScriptInput::parse(std::string_view text, std::string& err) {
    // Checked here as well, so that the limit holds for text from any source.
    if (text.size() > kMaxScriptBytes) {
        err =
            "the script is larger than " + std::to_string(kMaxScriptBytes) + " bytes, which no script needs";
        return std::nullopt;
    }
    ScriptInput script;
    const bool parsed = forEachToken(text, [&](const Token& token) {
        auto fail = [&](const std::string& why) {
            err = "script line " + std::to_string(token.line) + ", token " + cli::quoted(token.text) + ": " +
                  why;
            return false;
        };
        if (token.text.size() > kMaxTokenBytes) {
            return fail("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
        }
        Step step;
        step.line = u32(token.line);
        std::string_view body = token.text;
        // "*N" holds the buttons for N scans, "^N" presses them N times.
        if (auto mark = body.find_last_of("*^"); mark != std::string_view::npos) {
            // "LDOWN^3" gives the count 3 and the body "LDOWN". The last mark is the one taken, so
            // "A*2*3" leaves the body "A*2", which fails below as an unknown button.
            auto n = parseCount(body.substr(mark + 1));
            if (!n || *n == 0) {
                return fail(std::string("the repeat count after '") + body[mark] +
                            "' must be a whole number of at least 1");
            }
            step.count = *n;
            step.presses = body[mark] == '^';
            body = body.substr(0, mark);
        }
        if (body.empty()) {
            return fail("nothing to repeat");
        }
        if (equalsIgnoringCase(body, "eject")) {
            step.kind = Step::Kind::Eject;
        } else if (equalsIgnoringCase(body, "insert")) {
            step.kind = Step::Kind::Insert;
        } else if (body.size() > 7 && equalsIgnoringCase(body.substr(0, 7), "insert:")) {
            // The condition wants more than 7 characters, so a bare "insert:" does not get here
            // and fails as an unknown button.
            auto n = parseCount(body.substr(7));
            if (!n) {
                return fail("the card number after 'insert:' must be a whole number");
            }
            step.kind = Step::Kind::InsertAt;
            // Clamped rather than cut to 32 bits, which would turn 4294967296 into card 0.
            step.index = u32(std::min<u64>(*n, UINT32_MAX)); // a number that high names no card either
        } else if (body == ".") {
            step.buttons = 0;
        } else {
            size_t start = 0;
            while (true) {
                const size_t plus = body.find('+', start);
                // At the last name plus is npos, and npos - start still covers all that is left,
                // so substr takes the rest.
                const std::string_view name = body.substr(start, plus - start);
                if (name.empty()) {
                    return fail("a button name is missing around '+'");
                }
                auto bit = buttonByName(name);
                if (!bit) {
                    return fail("unknown button " + cli::quoted(name));
                }
                step.buttons |= u32(*bit);
                if (plus == std::string_view::npos) {
                    break;
                }
                start = plus + 1;
            }
        }
        // A slot action repeated leaves the slot as one does: it is done once.
        if (step.kind != Step::Kind::Buttons) {
            step.count = 1;
            step.presses = false;
        }
        // The same buttons held at consecutive scans, or pressed in a row, are one step with their counts
        // added (without overflow).
        if (!script.steps_.empty() && step.kind == Step::Kind::Buttons) {
            // "A A*2" becomes one step of 3 scans, while "A^2 A" stays two steps, because a press
            // and a hold differ. A slot action in between also prevents merging, which keeps it at
            // its place among the scans.
            Step& last = script.steps_.back();
            if (last.kind == Step::Kind::Buttons && last.buttons == step.buttons &&
                last.presses == step.presses && last.count <= UINT64_MAX - step.count) {
                last.count += step.count;
                return true;
            }
        }
        script.steps_.push_back(step);
        return true;
    });
    if (!parsed) {
        return std::nullopt;
    }
    script.steps_.shrink_to_fit();
    return script;
}

// Reports the first wrong token only. With 2 cards insert:1 passes and insert:2 does not.
std::string ScriptInput::checkCardCount(size_t cards) const {
    for (const Step& s : steps_) {
        if (s.kind == Step::Kind::InsertAt && s.index >= cards) {
            return "script line " + std::to_string(s.line) + ": insert:" + std::to_string(s.index) +
                   " names no card (there " +
                   (cards == 1 ? "is 1 card" : "are " + std::to_string(cards) + " cards") +
                   ", counted from 0)";
        }
    }
    return "";
}

void ScriptInput::apply(const Step& step) {
    if (!slot_) {
        return;
    }
    switch (step.kind) {
    case Step::Kind::Eject:
        if (slot_->inserted()) {
            slot_->eject();
        }
        break;
    case Step::Kind::Insert:
        // Puts the last card in again, re-seating it (a new card handle) if it is in.
        if (slot_->cards().empty()) {
            break;
        }
        if (slot_->inserted()) {
            slot_->eject();
        }
        // The eject above comes first so that toggle() meets a slot without a card, whichever
        // state it was in.
        slot_->toggle();
        break;
    case Step::Kind::InsertAt:
        // An index beyond the cards is passed over in silence here; checkCardCount is what reports
        // it.
        if (step.index < slot_->cards().size()) {
            slot_->insert(step.index);
        }
        break;
    case Step::Kind::Buttons:
        break;
    }
}

u64 ScriptInput::nextScan() {
    // Several slot actions in a row all happen before one scan. Those at the end of a script wait
    // for one more call, which applies them and returns 0; until then exhausted() stays false.
    while (pos_ < steps_.size() && steps_[pos_].kind != Step::Kind::Buttons) {
        apply(steps_[pos_]);
        ++pos_;
    }
    if (pos_ >= steps_.size()) {
        return 0;
    }
    const Step& step = steps_[pos_];
    // A press is a scan with the buttons and then one without them.
    if (step.presses && !releasing_) {
        releasing_ = true;
        return step.buttons;
    }
    // "A^2" gives A, 0, A, 0: the first call of each pair sets releasing_ and returns above, the
    // second comes here and clears it. "A*2" gives A, A.
    const u64 buttons = step.presses ? 0 : step.buttons;
    releasing_ = false;
    // A press is counted at its release, so it uses two scans for one repetition. The counter goes
    // back to 0 with the move, ready for the next step.
    if (++doneInStep_ >= step.count) {
        ++pos_;
        doneInStep_ = 0;
    }
    return buttons;
}

} // namespace hzn::host
