/*
 * Turns a console screen into the bytes of a picture, with the extension of the target path alone
 * choosing between SVG text and an encoded PNG.
 */
#include "host/screenshot.h"

#include <algorithm>
#include <cctype>

#include "host/png_file.h"
#include "host/screen_image.h"
#include "host/screen_output.h"

namespace hzn::host {

bool wantsPng(const std::string& path) {
    constexpr std::string_view kExtension = ".png";
    // The length is tested first because path.end() - 4 would lie before the start of a shorter
    // path. "a.PNG" matches, "png" does not.
    return path.size() >= kExtension.size() &&
           std::equal(kExtension.begin(), kExtension.end(), path.end() - kExtension.size(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::optional<GlyphAtlas> loadCellGlyphs(std::string& err) {
    return GlyphAtlas::load(defaultFontPath(), kCellPixels, kCellPixels, err);
}

std::optional<std::string> screenshotBytes(const os::Screen& screen, const std::string& path,
                                           const GlyphAtlas* glyphs, std::string& err) {
    if (!wantsPng(path)) {
        return screenSvg(screen);
    }
    if (!glyphs) {
        err = "no font to draw the picture with";
        return std::nullopt;
    }
    return encodePng(screenImage(screen, *glyphs), err);
}

} // namespace hzn::host
