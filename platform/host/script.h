// Headless input: the controller follows a script of tokens, one per input scan.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/controller.h"
#include "os/system.h"

namespace hzn::host {

/// The controller bit of a button name of the script ("A", "PLUS", "LDOWN", ...; any case), or nothing.
std::optional<u64> buttonByName(std::string_view name);

/// A script: tokens separated by blanks or newlines ('#' starts a comment up to the end of the line).
/// Each token is the set of buttons held at one scan ("A", "LDOWN+RDOWN", "." for none), optionally
/// repeated ("LDOWN*3"). "eject", "insert" and "insert:N" act on the card slot before the next scan and
/// use no scan of their own. Once every token is used, scans see no buttons and the source is exhausted.
class ScriptInput : public os::InputSource {
  public:
    static std::optional<ScriptInput> parse(std::string_view text, std::string& err);

    /// The slot that eject and insert act on; without one they do nothing.
    void attach(os::GameCardSlot* slot) { slot_ = slot; }
    u64 nextScan() override;
    bool exhausted() const override { return pos_ >= steps_.size(); }

    /// Checks every "insert:N" against the number of cards there are; says what is wrong, or "".
    std::string checkCardCount(size_t cards) const;

  private:
    struct Step {
        enum class Kind { Buttons, Eject, Insert, InsertAt } kind = Kind::Buttons;
        u64 buttons = 0;
        size_t index = 0; ///< InsertAt: which card
        u64 count = 1;    ///< repetitions
        int line = 0;
    };
    void apply(const Step& step);

    std::vector<Step> steps_;
    size_t pos_ = 0;
    u64 doneInStep_ = 0;
    os::GameCardSlot* slot_ = nullptr;
};

} // namespace hzn::host
