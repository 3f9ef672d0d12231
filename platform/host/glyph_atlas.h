// The font's glyphs rendered once for the console's cell size: what each character covers of its cell.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hzn/types.h"

namespace hzn::host {

/// The monospaced font the pictures of the screen are drawn in (a path set at build time).
const char* defaultFontPath();

/// Coverage masks (0 = background, 255 = ink) of the printable ASCII characters, each as large as a cell,
/// with the glyph centred on the cell. Any other character is drawn as '?'.
class GlyphAtlas {
  public:
    /// Renders the font at the largest size whose lines fit a cell. Says why in `err` when it cannot.
    static std::optional<GlyphAtlas> load(const std::string& fontPath, int cellWidth, int cellHeight,
                                          std::string& err);

    int cellWidth() const { return cellWidth_; }
    int cellHeight() const { return cellHeight_; }
    /// cellWidth x cellHeight coverage values, row by row.
    std::span<const u8> mask(char c) const;

  private:
    static constexpr int kFirst = 0x20, kLast = 0x7E;
    int cellWidth_ = 0, cellHeight_ = 0;
    std::vector<u8> masks_; ///< one mask per character from kFirst to kLast
};

} // namespace hzn::host
