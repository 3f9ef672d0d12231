// Keys typed in the terminal, decoded into controller buttons and the front end's own commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "hzn/types.h"

namespace hzn::host {

struct KeyEvent {
    enum class Kind {
        Buttons,    ///< a press of `buttons`, held for one scan
        ToggleCard, ///< eject the card, or insert it again
        InsertCard, ///< insert card number `card` (counted from 0)
        Interrupt,  ///< Ctrl-C
        Redraw,     ///< Ctrl-L
    } kind = Kind::Buttons;
    u64 buttons = 0;
    size_t card = 0;
    bool operator==(const KeyEvent&) const = default;
};

/// Turns the terminal's input bytes into key events. Escape sequences may arrive split across reads: an
/// unfinished one is kept until more bytes come or the caller decides it has waited long enough
/// (flushPending), so that a lone Escape key is told from the start of an arrow key's sequence.
class KeyDecoder {
  public:
    void feed(std::string_view bytes, std::vector<KeyEvent>& out);
    /// No more bytes came in time: a lone ESC is the Escape key; an unfinished sequence is dropped.
    void flushPending(std::vector<KeyEvent>& out);
    bool pending() const { return !buf_.empty(); }

  private:
    std::string buf_;
};

/// The main keys, as the legend row shows them (--help lists every key).
std::string_view keyLegend();

} // namespace hzn::host
