// Headless input: the controller follows a script of tokens, one per input scan.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/controller.h"
#include "os/system.h"

namespace hzn::host {

/// The largest script: far beyond any real one, and small enough to hold at once.
constexpr size_t kMaxScriptBytes = 4 << 20;
/// The longest token: every button name joined by "+", with a repeat count, fits many times over.
constexpr size_t kMaxTokenBytes = 1024;

/// Reads a script file ("-" is standard input) of at most kMaxScriptBytes. False and why when it cannot be
/// read, is a directory, or is larger.
bool readScriptFile(const std::string& path, std::string& text, std::string& err);

/// The controller bit of a button name of the script ("A", "PLUS", "LDOWN", ...; any case), or nothing.
std::optional<u64> buttonByName(std::string_view name);

/// A script: tokens separated by blanks or newlines ('#' starts a comment up to the end of the line).
/// Each token is the set of buttons held at one scan ("A", "LDOWN+RDOWN", "." for none), optionally
/// held longer ("LDOWN*3": for three scans, which the menu takes as one press) or pressed more than once
/// ("LDOWN^3": three presses, each a scan with the buttons and then one without them). Counts are used
/// up scan by scan. "eject", "insert" and "insert:N" act on the card
/// slot before the next scan and use no scan of their own; repeated, they act once, which leaves the slot
/// as any number of repetitions would. Once every token is used, scans see no buttons and the source is
/// exhausted. Scripts longer than kMaxScriptBytes and tokens longer than kMaxTokenBytes are refused.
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
    // Small: a script of the largest size may hold millions of them.
    struct Step {
        u64 count = 1;   ///< repetitions: scans held, or presses
        u32 buttons = 0; ///< every button bit is below bit 32
        u32 index = 0;   ///< InsertAt: which card
        u32 line = 0;
        enum class Kind : u8 { Buttons, Eject, Insert, InsertAt } kind = Kind::Buttons;
        bool presses = false; ///< each repetition is a press: a scan with the buttons, one without
    };
    void apply(const Step& step);

    std::vector<Step> steps_;
    size_t pos_ = 0;
    u64 doneInStep_ = 0;
    bool releasing_ = false; ///< the next scan of a press step is the release of its press
    os::GameCardSlot* slot_ = nullptr;
};

} // namespace hzn::host
