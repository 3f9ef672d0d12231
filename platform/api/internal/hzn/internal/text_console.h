// The text console the program's standard output draws on: 80x45 cells of the framebuffer.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "os/syscall.h"

namespace hzn::api {

using os::Cell;
using os::CellAttrs;
using os::Colour;
using os::kColumns;
using os::kRows;
using os::Screen;

/// Interprets its output stream (LF, CR, BS, ESC [ 2 K, ESC [ 2 J, SGR 0 2 7 31 32 36; other sequences are
/// consumed and ignored), wraps long lines and scrolls at the bottom. A write that holds an LF, CR,
/// ESC [ 2 K or ESC [ 2 J asks for one presentation (flush, swap, wait for vertical sync) once the whole
/// write is drawn.
class TextConsole {
  public:
    TextConsole();
    void write(std::string_view bytes);
    void reset(); ///< Cleared, default attributes, cursor top left, parser idle.
    const Screen& cells() const { return cells_; }
    int cursorRow() const { return row_; }
    int cursorColumn() const { return col_; }
    /// Called at the end of a write that met a control that presents.
    std::function<void()> onAutoPresent;

  private:
    void interpret(std::string_view bytes);
    void put(char c);
    void control(char c);
    void csi(char final);
    void lineFeed();
    Screen cells_{};
    CellAttrs attrs_{};
    int row_ = 0, col_ = 0;
    bool pendingWrap_ = false;
    int state_ = 0;
    std::string params_;
    bool presentDue_ = false;             ///< the write under way met a control that presents
    std::array<bool, kRows> continued_{}; ///< The row continues the one above it after a wrap.
};

} // namespace hzn::api
