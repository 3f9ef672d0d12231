// Keys typed in the terminal, decoded by the key map into controller buttons and the front end's own
// commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "host/key_map.h"

namespace hzn::host {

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

} // namespace hzn::host
