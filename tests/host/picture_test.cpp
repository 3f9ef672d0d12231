// The screen as pixels: glyphs from the font, the console's colours, PNG files, and the window's layout.
#include <gtest/gtest.h>

#include <string>

#include "hzn/internal/text_console.h"
#include "support/png_image.h"
#include "host/palette.h"
#include "host/png_file.h"
#include "host/screen_image.h"
#include "host/screenshot.h"
#include "host/window_layout.h"
#include "os/display.h"
#include "support/cases.h"

namespace hzn::host {
namespace {

// Follows text from the console to pixels: draw() feeds it through a TextConsole to get cells,
// screenImage paints those with the glyph atlas, and screenshotBytes turns them into PNG or SVG
// data. The atlas is loaded once and shared by the tests that draw. Cells are checked by exact
// colour, either by counting pixels that differ or by finding the brightest one. The placement of
// the picture in a window is tested separately, with plain sizes.
os::Screen draw(const std::string& text) {
    api::TextConsole c;
    c.write(text);
    return c.cells();
}

const GlyphAtlas& glyphs() {
    static const GlyphAtlas atlas = [] {
        std::string err;
        auto a = loadCellGlyphs(err);
        EXPECT_TRUE(a) << err;
        // A font that fails to load is recorded as a failure above, and an empty atlas stands in
        // so that the empty optional is not read.
        return a ? std::move(*a) : GlyphAtlas{};
    }();
    return atlas;
}

// How many pixels of the cell at (row, col) are not `colour`.
int pixelsOtherThan(const Image& img, int row, int col, u32 colour) {
    int n = 0;
    for (int y = 0; y < kCellPixels; ++y) {
        for (int x = 0; x < kCellPixels; ++x) {
            // The comparison adds 1 or 0. The image is addressed by x and then y, so the column
            // comes first although the parameters start with the row.
            n += img.at(col * kCellPixels + x, row * kCellPixels + y) != colour;
        }
    }
    return n;
}

// The brightest pixel of a cell.
u32 brightest(const Image& img, int row, int col) {
    u32 best = 0;
    for (int y = 0; y < kCellPixels; ++y) {
        for (int x = 0; x < kCellPixels; ++x) {
            const u32 p = img.at(col * kCellPixels + x, row * kCellPixels + y);
            // Brightness is the sum of the three colour bytes. The last term is not masked, so the
            // top byte of a pixel has to be 0. On a black background, partly covered edge pixels
            // are darker than full ink, so the maximum is the text colour itself.
            if ((p & 0xFF) + (p >> 8 & 0xFF) + (p >> 16) >
                (best & 0xFF) + (best >> 8 & 0xFF) + (best >> 16)) {
                best = p;
            }
        }
    }
    return best;
}

TEST(Glyphs, EveryPrintableCharacterHasInkAndBlankHasNone) {
    const GlyphAtlas& g = glyphs();
    ASSERT_EQ(g.cellWidth(), kCellPixels);
    // 0x21 to 0x7E is printable ASCII without the blank, which is checked separately below.
    for (int c = 0x21; c <= 0x7E; ++c) {
        int ink = 0;
        for (u8 a : g.mask(char(c))) {
            // Counts only pixels more than half covered, so a faint smear does not pass as a
            // glyph.
            ink += a > 128;
        }
        EXPECT_GT(ink, 0) << char(c);
    }
    for (u8 a : g.mask(' ')) {
        EXPECT_EQ(a, 0);
    }
    // Distinct characters look distinct; a byte outside printable ASCII is drawn as '?'.
    EXPECT_FALSE(std::ranges::equal(g.mask('O'), g.mask('0')));
    EXPECT_TRUE(std::ranges::equal(g.mask('\x01'), g.mask('?')));
}

TEST(ScreenImage, CellsAreDrawnInTheConsolesColours) {
    const Image img =
        screenImage(draw("\x1b[36mGame\x1b[0m\n\x1b[7mSel\x1b[0m\n\x1b[2mdim\x1b[0m\nM"), glyphs());
    ASSERT_EQ(img.width, 1280);
    ASSERT_EQ(img.height, 720);
    const u32 black = packed(kBackground);
    EXPECT_EQ(brightest(img, 0, 0), packed(colourOf(os::Colour::Cyan))) << "cyan text";
    // "Game" fills columns 0 to 3, so column 4 is the first untouched cell.
    EXPECT_EQ(pixelsOtherThan(img, 0, 4, black), 0) << "a blank after the text";
    // Reverse video: the colour fills the cell behind black ink.
    EXPECT_EQ(img.at(1 * kCellPixels, 1 * kCellPixels), packed(colourOf(os::Colour::Default)));
    EXPECT_GT(pixelsOtherThan(img, 1, 0, packed(colourOf(os::Colour::Default))), 0) << "ink in the cell";
    // Faint text is the normal colour blended towards the background, so the expected value is
    // computed by the same mix.
    EXPECT_EQ(brightest(img, 2, 0), packed(mix(colourOf(os::Colour::Default), kBackground, kFaintOpacity)))
        << "faint text is dimmed";
    EXPECT_EQ(brightest(img, 3, 0), packed(colourOf(os::Colour::Default)));
    // A screen nothing was written to shows plain background, sampled here at one cell.
    EXPECT_EQ(pixelsOtherThan(screenImage(os::Screen{}, glyphs()), 22, 40, black), 0);
}

TEST(Screenshot, PngHoldsTheSamePixelsAsTheScreenImage) {
    const os::Screen screen = draw("\x1b[36mGame Card dump tool\x1b[0m\n\x1b[7m[QORB] Dump\x1b[0m\n");
    std::string err;
    // The upper-case extension must still select PNG.
    const auto bytes = screenshotBytes(screen, "shot.PNG", &glyphs(), err);
    ASSERT_TRUE(bytes) << err;
    EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
    const Image decoded = fixtures::decodePng(*bytes);
    EXPECT_EQ(decoded.width, kScreenWidth);
    EXPECT_EQ(decoded.height, kScreenHeight);
    // Tested as a plain truth value, so a mismatch does not make the test framework print the
    // pixel arrays.
    EXPECT_TRUE(decoded.pixels == screenImage(screen, glyphs()).pixels);

    EXPECT_FALSE(screenshotBytes(screen, "shot.png", nullptr, err)) << "a PNG needs the glyphs";
    const auto svg = screenshotBytes(screen, "shot.svg", nullptr, err);
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->find("</svg>"), std::string::npos);
}

TEST(Screenshot, ThePictureKindFollowsTheExtension) {
    // Case is ignored and only the end of the name counts: "dir.svg/a.Png" is a PNG. The dot is
    // required, so "png" and "apng" are not.
    for (const char* png : {"a.png", "a.PNG", "dir.svg/a.Png", ".png"}) {
        EXPECT_TRUE(wantsPng(png)) << png;
    }
    for (const char* svg : {"a.svg", "a", "a.png.svg", "png", "apng", "-"}) {
        EXPECT_FALSE(wantsPng(svg)) << svg;
    }
}

TEST(Screenshot, AFontThatCannotBeReadIsReported) {
    std::string err;
    EXPECT_FALSE(GlyphAtlas::load("/nonexistent/font.ttf", kCellPixels, kCellPixels, err));
    EXPECT_NE(err.find("/nonexistent/font.ttf"), std::string::npos) << err;
}

// An output size and where the picture must land in it, as x, y, width and height. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct PlacementCase {
    const char* name;
    int outW, outH;
    Placement expected;
};

using testsupport::PrintTo;

class WindowLayout : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WindowLayout, PicturePlacement) {
    const PlacementCase& c = GetParam();
    // The picture is 1280 by 744 in every case; only the output size varies.
    EXPECT_EQ(placePicture(c.outW, c.outH, 1280, 744), c.expected);
}

// Enlargement goes by whole factors: 1920x1080 has room for 1.5 times at most, so the scale stays
// 1 and the margins are (1920-1280)/2 = 320 and (1080-744)/2 = 168. Smaller outputs shrink by the
// tighter side: 640x744 halves the picture to 640x372, with (744-372)/2 = 186 above it. A 0 by 0
// output must give an empty placement.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowLayout,
    ::testing::Values(PlacementCase{"Exact", 1280, 744, {0, 0, 1280, 744}},
                      PlacementCase{"ScaleOneCentred", 1920, 1080, {320, 168, 1280, 744}},
                      PlacementCase{"DoubleWhenItFits", 2560, 1600, {0, 56, 2560, 1488}},
                      PlacementCase{"TallerThanWideStaysWhole", 1300, 3000, {10, 1128, 1280, 744}},
                      PlacementCase{"SmallerShrinksByWidth", 640, 744, {0, 186, 640, 372}},
                      PlacementCase{"SmallerShrinksByHeight", 1280, 372, {320, 0, 640, 372}},
                      PlacementCase{"Degenerate", 0, 0, {0, 0, 0, 0}}),
    testsupport::caseName);

} // namespace
} // namespace hzn::host
