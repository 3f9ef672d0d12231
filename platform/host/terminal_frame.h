// What the terminal front end writes to show the console: the whole picture, or the cells that changed.
#pragma once
#include <string>

#include "os/display.h"

namespace hzn::host {

/// Builds the bytes that bring a terminal from one picture of the console (45 rows, then a legend row)
/// to the next: cursor-addressed runs of changed cells with their attributes, wrapped in synchronized
/// output so the terminal shows the frame at once.
class FrameRenderer {
  public:
    /// The whole picture on a cleared terminal.
    std::string full(const os::Screen& screen, const std::string& legend);
    /// Only what differs from the picture last rendered; "" when nothing does.
    std::string update(const os::Screen& screen, const std::string& legend);

  private:
    std::string render(const os::Screen& screen, const std::string& legend, bool everything);
    os::Screen shown_{};
    std::string shownLegend_;
    bool valid_ = false;
};

/// The legend row: `keys` on the left, `status` on the right, exactly `width` characters.
std::string legendRow(std::string_view keys, std::string_view status, int width);

/// A terminal of `columns` x `rows` shown the message that it is too small (each line cut to fit).
std::string tooSmallMessage(int columns, int rows);

} // namespace hzn::host
