// Fuzz target: a headless script (--script FILE, --keys TOKENS). A script either parses or is refused with
// a short message; a parsed one plays its scans and slot actions against a card slot, each scan at a bounded
// cost, without ever holding a button the script did not name.
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "host/script.h"
#include "hzn/hid.h"
#include "os/card.h"

using namespace hzn;
using fuzz::check;

namespace {

// Every button a script can name.
constexpr u64 kScriptButtons = KEY_A | KEY_B | KEY_X | KEY_Y | KEY_L | KEY_R | KEY_ZL | KEY_ZR | KEY_PLUS |
                               KEY_MINUS | KEY_DUP | KEY_DDOWN | KEY_DLEFT | KEY_DRIGHT | KEY_LSTICK |
                               KEY_RSTICK | KEY_LSTICK_UP | KEY_LSTICK_DOWN | KEY_LSTICK_LEFT |
                               KEY_LSTICK_RIGHT | KEY_RSTICK_UP | KEY_RSTICK_DOWN | KEY_RSTICK_LEFT |
                               KEY_RSTICK_RIGHT | KEY_SL | KEY_SR;

// Scans played of a parsed script: enough to run through every token of a short one.
constexpr int kScans = 2000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::shared_ptr<os::Card>> cards = {os::makeSyntheticCard({}),
                                                                 os::makeSyntheticCard({.seed = 2})};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string err;
    auto script = host::ScriptInput::parse(text, err);
    if (!script) {
        // The message quotes the bad token cut short: its length does not grow with the input's.
        check(!err.empty() && err.size() < 1024);
        return 0;
    }
    check(err.empty());
    os::GameCardSlot slot;
    slot.setCards(cards);
    slot.insert(size_t(0));
    script->attach(&slot);
    for (size_t n = 0; n < 3; ++n) {
        const std::string problem = script->checkCardCount(n);
        check(problem.empty() || problem.find("insert:") != std::string::npos);
    }
    for (int i = 0; i < kScans && !script->exhausted(); ++i) {
        check((script->nextScan() & ~kScriptButtons) == 0);
        check(!slot.inserted() || slot.card() == cards[0] || slot.card() == cards[1]);
    }
    if (script->exhausted()) {
        check(script->nextScan() == 0 && script->exhausted());
    }
    return 0;
}
