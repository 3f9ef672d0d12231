// Where the picture goes in a window of any size.
#pragma once

namespace hzn::host {

struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

/// The picture (`width` x `height`) centred in the output: at the largest whole scale that fits, or, when
/// not even scale 1 fits, as large as fits with its proportions kept. The rest is the letterbox.
Placement placePicture(int outWidth, int outHeight, int width, int height);

} // namespace hzn::host
