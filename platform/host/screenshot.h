// The --screenshot picture: SVG, or PNG when the file's name ends in ".png".
#pragma once
#include <optional>
#include <string>

#include "host/glyph_atlas.h"
#include "os/display.h"

namespace hzn::host {

/// True when `path` names a PNG picture (by its extension, in any case).
bool wantsPng(const std::string& path);

/// The glyphs of the console's cells in the default font, for PNG pictures and the window.
std::optional<GlyphAtlas> loadCellGlyphs(std::string& err);

/// The bytes of the picture of `screen` for `path`. A PNG needs `glyphs`; without them, or when the
/// picture cannot be encoded, returns nothing and says why in `err`.
std::optional<std::string> screenshotBytes(const os::Screen& screen, const std::string& path,
                                           const GlyphAtlas* glyphs, std::string& err);

} // namespace hzn::host
