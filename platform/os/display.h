// The display and the text console drawn on it.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "hzn/types.h"

namespace hzn::os {

enum class Colour : u8 { Default = 0, Red, Green, Cyan };

struct CellAttrs {
    Colour fg = Colour::Default;
    bool faint = false;
    bool reverse = false;
    bool operator==(const CellAttrs&) const = default;
};

struct Cell {
    char ch = ' ';
    CellAttrs attrs;
    bool operator==(const Cell&) const = default;
};

constexpr int kColumns = 80;
constexpr int kRows = 45;
using Screen = std::array<std::array<Cell, kColumns>, kRows>;

/// The 80x45 text console: interprets its output stream (LF, CR, BS, ESC [ 2 K, ESC [ 2 J, SGR 0 2 7 31 32
/// 36; other sequences are consumed and ignored), wraps long lines and scrolls at the bottom. It asks the
/// display to present (flush, swap, wait for vertical sync) at every LF, CR, ESC [ 2 K and ESC [ 2 J.
class TextConsole {
  public:
    TextConsole();
    void write(std::string_view bytes);
    void reset(); ///< Cleared, default attributes, cursor top left, parser idle.
    const Screen& cells() const { return cells_; }
    int cursorRow() const { return row_; }
    int cursorColumn() const { return col_; }
    /// Called at each control that presents by itself.
    std::function<void()> onAutoPresent;

  private:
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
    std::array<bool, kRows> continued_{}; ///< The row continues the one above it after a wrap.
};

enum class VsyncMode { Instant, Real };

/// The framebuffer display: the console's picture, presented frame by frame.
class Display {
  public:
    explicit Display(VsyncMode mode = VsyncMode::Instant);
    TextConsole& console() { return console_; }
    void flush();        ///< The frame drawn so far becomes the back buffer.
    void swap();         ///< The back buffer is presented; counts a presentation.
    void waitForVsync(); ///< Real: sleeps until the next 1/60 s tick; Instant: returns at once.
    const Screen& presented() const { return front_; }
    u64 presentCount() const { return presentCount_; }
    void setVsyncMode(VsyncMode m) { mode_ = m; }
    /// Called after each presentation (the terminal front end draws then).
    std::function<void(const Screen&)> onPresent;
    bool initialised = false;

  private:
    TextConsole console_;
    Screen back_{}, front_{};
    u64 presentCount_ = 0;
    VsyncMode mode_;
    s64 nextVsyncNs_ = 0;
};

} // namespace hzn::os
