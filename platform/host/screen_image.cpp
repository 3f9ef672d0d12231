/*
 * Paints characters into a pixel image by blending ink over paper with the glyph's coverage mask.
 * Single cells and lines of text go through the same routine, and the full screen is a grid of
 * such cells.
 */
#include "host/screen_image.h"

namespace hzn::host {

namespace {

void paint(Image& image, int x, int y, char ch, CellColours colours, const GlyphAtlas& glyphs) {
    const int w = glyphs.cellWidth(), h = glyphs.cellHeight();
    const std::span<const u8> mask = glyphs.mask(ch);
    const Rgb ink = colours.ink, paper = colours.paper;
    // Cells are clipped at the right and bottom edges only, so x and y must not be negative.
    for (int cy = 0; cy < h && y + cy < image.height; ++cy) {
        u32* row = image.pixels.data() + size_t(y + cy) * size_t(image.width);
        for (int cx = 0; cx < w && x + cx < image.width; ++cx) {
            const u8 a = mask[size_t(cy * w + cx)];
            // Coverage 0 gives pure paper and 255 pure ink; adding 127 rounds to nearest. Ink 232
            // over paper 0 at coverage 128 gives 29823 / 255, which is 116.
            auto blend = [a](u8 top, u8 bottom) { return u32((top * a + bottom * (255 - a) + 127) / 255); };
            row[x + cx] = blend(ink.r, paper.r) << 16 | blend(ink.g, paper.g) << 8 | blend(ink.b, paper.b);
        }
    }
}

} // namespace

void paintCell(Image& image, int x, int y, const os::Cell& cell, const GlyphAtlas& glyphs) {
    paint(image, x, y, cell.ch, coloursOf(cell.attrs), glyphs);
}

void paintText(Image& image, int x, int y, std::string_view text, CellColours colours,
               const GlyphAtlas& glyphs) {
    for (size_t i = 0; i < text.size(); ++i) {
        paint(image, x + int(i) * glyphs.cellWidth(), y, text[i], colours, glyphs);
    }
}

Image screenImage(const os::Screen& screen, const GlyphAtlas& glyphs) {
    Image image(kScreenWidth, kScreenHeight);
    for (int row = 0; row < os::kRows; ++row) {
        for (int col = 0; col < os::kColumns; ++col) {
            paintCell(image, col * kCellPixels, row * kCellPixels, screen[row][col], glyphs);
        }
    }
    return image;
}

} // namespace hzn::host
