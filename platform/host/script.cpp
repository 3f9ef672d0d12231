#include "host/script.h"

#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "hzn/hid.h"

namespace hzn::host {

namespace {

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
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(u8(a[i])) != std::toupper(u8(b[i])))
            return false;
    return true;
}

std::optional<u64> parseCount(std::string_view digits) {
    u64 n = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

// The tokens of a script with the line each stands on; comments dropped.
struct Token {
    std::string_view text;
    int line;
};

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(u8(c))) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else {
            const size_t start = i;
            while (i < text.size() && !std::isspace(u8(text[i])) && text[i] != '#')
                ++i;
            tokens.push_back({text.substr(start, i - start), line});
        }
    }
    return tokens;
}

} // namespace

std::optional<u64> buttonByName(std::string_view name) {
    for (const auto& [n, bit] : kButtons)
        if (equalsIgnoringCase(n, name))
            return bit;
    return std::nullopt;
}

std::optional<ScriptInput> ScriptInput::parse(std::string_view text, std::string& err) {
    ScriptInput script;
    for (const Token& token : tokenize(text)) {
        auto fail = [&](const std::string& why) {
            err = "script line " + std::to_string(token.line) + ", token '" + std::string(token.text) +
                  "': " + why;
            return std::nullopt;
        };
        Step step;
        step.line = token.line;
        std::string_view body = token.text;
        if (auto star = body.rfind('*'); star != std::string_view::npos) {
            auto n = parseCount(body.substr(star + 1));
            if (!n || *n == 0)
                return fail("the repeat count after '*' must be a whole number of at least 1");
            step.count = *n;
            body = body.substr(0, star);
        }
        if (body.empty())
            return fail("nothing to repeat");
        if (equalsIgnoringCase(body, "eject")) {
            step.kind = Step::Kind::Eject;
        } else if (equalsIgnoringCase(body, "insert")) {
            step.kind = Step::Kind::Insert;
        } else if (body.size() > 7 && equalsIgnoringCase(body.substr(0, 7), "insert:")) {
            auto n = parseCount(body.substr(7));
            if (!n)
                return fail("the card number after 'insert:' must be a whole number");
            step.kind = Step::Kind::InsertAt;
            step.index = size_t(*n);
        } else if (body == ".") {
            step.buttons = 0;
        } else {
            size_t start = 0;
            while (true) {
                const size_t plus = body.find('+', start);
                const std::string_view name = body.substr(start, plus - start);
                if (name.empty())
                    return fail("a button name is missing around '+'");
                auto bit = buttonByName(name);
                if (!bit)
                    return fail("unknown button '" + std::string(name) + "'");
                step.buttons |= *bit;
                if (plus == std::string_view::npos)
                    break;
                start = plus + 1;
            }
        }
        script.steps_.push_back(step);
    }
    return script;
}

std::string ScriptInput::checkCardCount(size_t cards) const {
    for (const Step& s : steps_)
        if (s.kind == Step::Kind::InsertAt && s.index >= cards)
            return "script line " + std::to_string(s.line) + ": insert:" + std::to_string(s.index) +
                   " names no card (there " +
                   (cards == 1 ? "is 1 card" : "are " + std::to_string(cards) + " cards") +
                   ", counted from 0)";
    return "";
}

void ScriptInput::apply(const Step& step) {
    if (!slot_)
        return;
    switch (step.kind) {
    case Step::Kind::Eject:
        if (slot_->inserted())
            slot_->eject();
        break;
    case Step::Kind::Insert:
        // Puts the last card in again, re-seating it (a new card handle) if it is in.
        if (slot_->cards().empty())
            break;
        if (slot_->inserted())
            slot_->eject();
        slot_->toggle();
        break;
    case Step::Kind::InsertAt:
        if (step.index < slot_->cards().size())
            slot_->insert(step.index);
        break;
    case Step::Kind::Buttons:
        break;
    }
}

u64 ScriptInput::nextScan() {
    while (pos_ < steps_.size() && steps_[pos_].kind != Step::Kind::Buttons) {
        for (u64 i = 0; i < steps_[pos_].count; ++i)
            apply(steps_[pos_]);
        ++pos_;
    }
    if (pos_ >= steps_.size())
        return 0;
    const u64 buttons = steps_[pos_].buttons;
    if (++doneInStep_ >= steps_[pos_].count) {
        ++pos_;
        doneInStep_ = 0;
    }
    return buttons;
}

} // namespace hzn::host
