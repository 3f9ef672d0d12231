#include "host/window_layout.h"

#include <algorithm>

namespace hzn::host {

Placement placePicture(int outWidth, int outHeight, int width, int height) {
    if (outWidth <= 0 || outHeight <= 0 || width <= 0 || height <= 0) {
        return {};
    }
    const int scale = std::min(outWidth / width, outHeight / height);
    int w = width * scale, h = height * scale;
    if (scale == 0) {
        // Smaller than the picture: the side that runs out first sets the size.
        if (long(outWidth) * height <= long(outHeight) * width) {
            w = outWidth;
            h = std::max(1, int(long(outWidth) * height / width));
        } else {
            h = outHeight;
            w = std::max(1, int(long(outHeight) * width / height));
        }
    }
    return {(outWidth - w) / 2, (outHeight - h) / 2, w, h};
}

} // namespace hzn::host
