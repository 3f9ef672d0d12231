// The console's screen as pixels: each cell painted from the font's glyphs in the console's colours.
#pragma once
#include <string_view>
#include <vector>

#include "host/glyph_atlas.h"
#include "host/palette.h"
#include "os/display.h"

namespace hzn::host {

/// The console's resolution: 80x45 cells of 16x16 pixels.
constexpr int kCellPixels = 16;
constexpr int kScreenWidth = os::kColumns * kCellPixels;
constexpr int kScreenHeight = os::kRows * kCellPixels;

/// Pixels as 0x00RRGGBB, row by row.
struct Image {
    int width = 0, height = 0;
    std::vector<u32> pixels;
    Image() = default;
    Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}
    u32 at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

constexpr u32 packed(Rgb c) {
    return u32(c.r) << 16 | u32(c.g) << 8 | c.b;
}

/// Paints one cell with its top left corner at (x, y) of `image`.
void paintCell(Image& image, int x, int y, const os::Cell& cell, const GlyphAtlas& glyphs);

/// Paints a line of text in one set of colours, one cell per character, from (x, y) of `image`.
void paintText(Image& image, int x, int y, std::string_view text, CellColours colours,
               const GlyphAtlas& glyphs);

/// The whole screen, kScreenWidth x kScreenHeight (the glyphs must be made for kCellPixels cells).
Image screenImage(const os::Screen& screen, const GlyphAtlas& glyphs);

} // namespace hzn::host
